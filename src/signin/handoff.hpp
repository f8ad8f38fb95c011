// Start-up ticket hand-off: turns the shared sign-in record into a signed-in session for the
// main window.
#pragma once

#include <string>

namespace talvo::signin {

// The address the main window opens: the server's hand-off address, or a copy of the start
// address (also when shared sign-in is off). Blocks until the hand-off succeeded or failed.
std::string startup_handoff(const std::string& start_address);

// False only when TALVO_SHARED_SIGNIN, trimmed of white space, is exactly "0".
bool shared_signin_enabled();

}  // namespace talvo::signin
