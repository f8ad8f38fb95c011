// The window commands: resize and frame the calling window, open more windows on the panel
// host, start a second copy of the shell.
#pragma once

#include "platform/shell/shell.hpp"

#include <optional>
#include <string>

namespace talvo {

shell::Result<shell::Json> talvo_window_ctl(const shell::WindowHandle& window,
                                            const std::string& op, std::optional<double> width,
                                            std::optional<double> height);

shell::Result<shell::Json> talvo_open_window(const shell::AppHandle& app, const std::string& url,
                                             std::optional<double> width,
                                             std::optional<double> height,
                                             std::optional<std::string> label,
                                             std::optional<std::string> title);

shell::Result<shell::Json> talvo_open_app_window(const std::string& url);

// Helpers with rules of their own.
std::string window_label(const std::optional<std::string>& label);
std::string default_window_title(const std::optional<std::string>& title);
double clamp_size(std::optional<double> value, double fallback, double low, double high);

} // namespace talvo
