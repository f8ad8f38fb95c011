// Start-up decisions made before any window exists: the start address and the window title.
#pragma once

#include <string>
#include <string_view>
#include <talvo/settings.hpp>
#include <vector>

namespace talvo {

// The panel start address; its scheme and host define the panel host everywhere.
inline constexpr std::string_view PANEL_URL = settings::kPanelUrl;

// The panel host as the URL parser writes it.
const std::string& panel_host();

// The first argument after the program path, exactly as typed, when it is an https address on
// the panel host; else a copy of PANEL_URL. Later arguments are never looked at.
std::string start_address(const std::vector<std::string>& args);

// "اورانل" when the user's interface language is Persian (primary language 0x29), else "Orvanel".
std::string display_name();
std::string display_name_for(unsigned langid);

// Sets WEBKIT_DISABLE_DMABUF_RENDERER and WEBKIT_DISABLE_COMPOSITING_MODE to "1" when unset.
void set_environment_defaults();

} // namespace talvo
