// A shell test's last resort: a page that never reports would leave the event loop running
// until ctest kills it; this ends the run with exit code 3 after a minute instead.
#pragma once

#include "platform/shell/shell.hpp"

#include <glib.h>

namespace talvo::shell::test {

inline void exit_after_a_minute() {
  g_timeout_add_seconds(
      60,
      [](gpointer) -> gboolean {
        AppHandle{}.request_exit(3);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

} // namespace talvo::shell::test
