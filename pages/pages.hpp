// The page texts compiled into the program.
#pragma once

#include <string_view>

namespace talvo::pages {

// The bridge script: the speech bridge, then the launcher guard. Reads the page globals
// `__TV_PANEL_URL` (set by the init-script prefix) and `__TALVO_SHELL__` (the page API).
std::string_view init_script();

// The offline page, UTF-8 HTML with the insertion points {{title}} (twice), {{code}} and
// {{retry}} (a JavaScript expression position).
std::string_view offline_template();

} // namespace talvo::pages
