/*
 * Turns the failures of a top-level load into status numbers, keeping no state. In window.cpp a
 * failed load goes through web_error_status, or through web_error_status_for_refused_answer once
 * decide_policy has turned its answer away; certificate faults and HTTP statuses of 400 or above
 * have mappings of their own. An error that matches no case gives kStatusUnknown, while unmatched
 * certificate flags give kStatusCertificateInvalid.
 */
#include "platform/shell/navigation_status.hpp"

#include <webkit2/webkit2.h>

namespace talvo::shell {

int web_error_status(const GError* error) {
  if (!error) return kStatusUnknown;
  // Error codes are unique only within their domain, so the domain is compared first.
  if (error->domain == WEBKIT_NETWORK_ERROR) {
    if (error->code == WEBKIT_NETWORK_ERROR_CANCELLED) return kStatusOperationCanceled;
    return kStatusUnknown;
  }
  if (error->domain == WEBKIT_POLICY_ERROR) {
    if (error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)
      return kStatusOperationCanceled;
    return kStatusUnknown;
  }
  if (error->domain == G_RESOLVER_ERROR) return kStatusHostNameNotResolved;
  if (error->domain == G_TLS_ERROR) {
    switch (error->code) {
    case G_TLS_ERROR_BAD_CERTIFICATE:
      return kStatusCertificateInvalid;
    case G_TLS_ERROR_MISC:
      return kStatusInvalidServerResponse;
    case G_TLS_ERROR_NOT_TLS:
    case G_TLS_ERROR_HANDSHAKE:
    case G_TLS_ERROR_EOF:
    case G_TLS_ERROR_INAPPROPRIATE_FALLBACK:
      return kStatusConnectionAborted;
    default:
      return kStatusUnknown;
    }
  }
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
    case G_IO_ERROR_CANCELLED:
      return kStatusOperationCanceled;
    case G_IO_ERROR_TIMED_OUT:
      return kStatusTimeout;
    case G_IO_ERROR_CONNECTION_REFUSED:
      return kStatusCannotConnect;
    case G_IO_ERROR_HOST_UNREACHABLE:
    case G_IO_ERROR_NETWORK_UNREACHABLE:
      return kStatusServerUnreachable;
    case G_IO_ERROR_CONNECTION_CLOSED:
      return kStatusDisconnected;
    case G_IO_ERROR_NOT_CONNECTED:
      return kStatusConnectionAborted;
    default:
      return kStatusUnknown;
    }
  }
  return kStatusUnknown;
}

// Several flags can be set at once and the first match wins: bad identity together with expired
// gives 1, not 2.
int web_error_status_for_tls(GTlsCertificateFlags flags) {
  if (flags & G_TLS_CERTIFICATE_BAD_IDENTITY) return kStatusCommonNameIncorrect;
  if (flags & (G_TLS_CERTIFICATE_EXPIRED | G_TLS_CERTIFICATE_NOT_ACTIVATED))
    return kStatusCertificateExpired;
  if (flags & G_TLS_CERTIFICATE_REVOKED) return kStatusCertificateRevoked;
  return kStatusCertificateInvalid;
}

int web_error_status_for_http(int http_status) {
  switch (http_status) {
  case 401:
    return kStatusAuthenticationRequired;
  case 407:
    return kStatusProxyAuthenticationRequired;
  default:
    return kStatusUnknown;
  }
}

int web_error_status_for_refused_answer(const GError* error) {
  // Refusing an answer ends its load with this policy error, which web_error_status would report
  // as 14. Other errors keep their usual number.
  if (error && error->domain == WEBKIT_POLICY_ERROR &&
      error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)
    return kStatusUnknown;
  return web_error_status(error);
}

} // namespace talvo::shell
