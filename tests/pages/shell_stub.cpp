// Stand-ins for the window operations that install_error_page uses; the offline page hook
// itself is exercised directly on a webview.
#include "platform/shell/shell.hpp"

namespace talvo::shell {

Result<void> WindowHandle::set_builtin_error_page(bool) const {
  return std::unexpected(std::string("no window shell in this test"));
}

Result<void> WindowHandle::on_navigation_completed(
    std::function<void(WebKitWebView*, NavigationCompleted)>) const {
  return std::unexpected(std::string("no window shell in this test"));
}

} // namespace talvo::shell
