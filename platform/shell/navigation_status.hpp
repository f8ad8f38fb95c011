// Outcome numbers of a failed top-level navigation, in the WebView2 numbering
// (COREWEBVIEW2_WEB_ERROR_STATUS) that the offline page shows. Mapping of WebKitGTK failures:
//
//   WebKit network error "cancelled", policy "interrupted", G_IO_ERROR_CANCELLED  -> 14 cancelled
//   G_IO_ERROR_TIMED_OUT                                          ->  7 timeout
//   G_IO_ERROR_CONNECTION_REFUSED                                 -> 12 cannot connect
//   G_IO_ERROR_HOST_UNREACHABLE, G_IO_ERROR_NETWORK_UNREACHABLE   ->  6 server unreachable
//   G_RESOLVER_ERROR (not found, temporary failure)               -> 13 host name not resolved
//   G_IO_ERROR_CONNECTION_CLOSED (also broken pipe)               -> 11 disconnected
//   G_IO_ERROR_NOT_CONNECTED                                      ->  9 aborted
//   TLS failures that are not about the certificate (load-failed with G_TLS_ERROR):
//     G_TLS_ERROR_MISC: the server answered with something that is no TLS (plain HTTP on the
//       https port, say)                                          ->  8 invalid server response
//     G_TLS_ERROR_NOT_TLS, _HANDSHAKE, _EOF, _INAPPROPRIATE_FALLBACK: the server closed or
//       reset the connection during the handshake, or the handshake failed   ->  9 aborted
//     G_TLS_ERROR_BAD_CERTIFICATE                                 ->  5 certificate invalid
//   Certificate faults (load-failed-with-tls-errors): bad identity 1, expired or not yet valid 2,
//     revoked 4, any other 5
//   A main document answered with HTTP status 400 or above (the load itself succeeded):
//     401 -> 17 valid authentication credentials required, 407 -> 18 valid proxy
//     authentication required, any other -> 0 unknown. A challenge for credentials is
//     answered with none, so the 401 or 407 that asked for them is the document.
//   A main document whose answer the view cannot show (204 or 205, an attachment, a type it
//   cannot display): the shell refuses it, and the load ends interrupted by policy
//                                                                 ->  0 unknown
//     A navigation that another one replaced, or that was stopped, before that keeps 14.
//   anything else                                                 ->  0 unknown
#pragma once

#include <gio/gio.h>

namespace talvo::shell {

inline constexpr int kStatusUnknown = 0;
inline constexpr int kStatusCommonNameIncorrect = 1;
inline constexpr int kStatusCertificateExpired = 2;
inline constexpr int kStatusCertificateRevoked = 4;
inline constexpr int kStatusCertificateInvalid = 5;
inline constexpr int kStatusServerUnreachable = 6;
inline constexpr int kStatusTimeout = 7;
inline constexpr int kStatusInvalidServerResponse = 8;
inline constexpr int kStatusConnectionAborted = 9;
inline constexpr int kStatusConnectionReset = 10;
inline constexpr int kStatusDisconnected = 11;
inline constexpr int kStatusCannotConnect = 12;
inline constexpr int kStatusHostNameNotResolved = 13;
inline constexpr int kStatusOperationCanceled = 14;
inline constexpr int kStatusAuthenticationRequired = 17;
inline constexpr int kStatusProxyAuthenticationRequired = 18;

int web_error_status(const GError* error);
int web_error_status_for_tls(GTlsCertificateFlags flags);
// For a main document answered with an HTTP error status (400 or above).
int web_error_status_for_http(int http_status);
// For the failed load of a main document whose answer the shell refused to show.
int web_error_status_for_refused_answer(const GError* error);

} // namespace talvo::shell
