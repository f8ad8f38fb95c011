// The WebKit webview behind a window, for the shell's own tests and benchmarks: they drive
// WebKit directly where they provoke or measure what no window operation does (a load stopped
// half way, a bare script-message handler to compare the channel with). Everything above the
// shell works through the operations of shell.hpp.
#pragma once

#include "platform/shell/shell.hpp"

#include <functional>
#include <webkit2/webkit2.h>

namespace talvo::shell {

// Runs fn with the window's webview on the main loop. Fails when the window is gone.
Result<void> with_native_webview(const WindowHandle& window,
                                 std::function<void(WebKitWebView*)> fn);

} // namespace talvo::shell
