// The bilingual offline page that the main window shows in place of a failed load. It names
// the failure by its status number and goes back to the start address every 10 seconds and
// when its button is pressed.
#pragma once

#include "platform/shell/shell.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::app {

// "&", "<", ">" and the double quote as entities, in that order; the apostrophe stays.
std::string html_escape(std::string_view text);

// "کدِ خطا · error " followed by the status in decimal.
std::string offline_code_text(int status);

// The filled page. The retry address sits in the page's script as a string literal in which
// backslashes, quotes, line breaks, "<" and ">" appear only as escapes.
std::string fill_offline_page(std::string_view title, int status, std::string_view retry_address);

// The page a finished navigation leaves the window with: nothing for a success or a cancelled
// navigation (status 14), which leave the window as it is; otherwise the filled page.
std::optional<std::string> offline_page_for(const shell::NavigationCompleted& outcome,
                                            std::string_view title, std::string_view retry_address);

// Switches the main window's built-in error page off and shows the offline page (as a page of
// the shell's own, at about:blank) after every failed top-level navigation, for the life of the
// window. Outcomes:
// - success: the hook is registered (a failure to switch the built-in page off is ignored);
// - error: the window is gone or the hook could not be registered; the window keeps the
//   built-in error page. Callers may ignore it.
std::expected<void, std::string> install_error_page(const shell::WindowHandle& main_window,
                                                    std::string title, std::string retry_address);

} // namespace talvo::app
