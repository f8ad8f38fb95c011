// The setup hook: runs once on the main loop before any window exists and opens the main window.
#pragma once

#include "platform/shell/shell.hpp"

#include <string>

namespace talvo {

struct SetupState {
  std::string title;         // the window title
  std::string start_address; // chosen by main, never changed
};

shell::Result<void> setup(const shell::AppHandle& app, const SetupState& state);

} // namespace talvo
