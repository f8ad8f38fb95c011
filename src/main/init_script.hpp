// The initialization script of the panel windows: a short prefix that sets the page globals,
// then the bridge script.
#pragma once

#include <string>
#include <string_view>

namespace talvo::app {

// `text` as a double-quoted JavaScript string literal that evaluates to exactly `text`.
// Backslash and double quote are escaped, tab, carriage return and line feed written \t, \r,
// \n, and other non-printable characters (controls, line and paragraph separators, format
// characters) as \u{x} in lower-case hex. Everything else, non-ASCII letters included, stays
// as it is. Invalid UTF-8 bytes come out as \u{fffd}.
std::string js_string_literal(std::string_view text);

// The main window's script: `__TV_PANEL_URL` = the start address, `__TV_BOOT_LANG` = the boot
// language ("" when none), then the bridge script.
std::string main_init_script(std::string_view start_address, std::string_view boot_language);

// The script of windows that the page opens: `__TV_PANEL_URL` = the panel start address, no
// boot language, then the bridge script.
std::string window_init_script(std::string_view panel_url);

} // namespace talvo::app
