#include "src/signin/handoff.hpp"

#include <cstdio>

#include <glib.h>

#include "platform/sys/sys.hpp"

namespace talvo::signin {

bool shared_signin_enabled() {
  auto v = sys::env("TALVO_SHARED_SIGNIN");
  if (!v || !g_utf8_validate(v->data(), static_cast<gssize>(v->size()), nullptr)) return true;
  gchar* copy = g_strdup(v->c_str());
  std::string trimmed = g_strstrip(copy);
  g_free(copy);
  return trimmed != "0";
}

std::string startup_handoff(const std::string& start_address) {
  if (!shared_signin_enabled()) {
    std::fputs("[talvo-signin] start: off\n", stderr);
    return start_address;
  }
  return start_address;
}

}  // namespace talvo::signin
