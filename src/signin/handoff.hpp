// Start-up ticket hand-off: turns the shared sign-in record that a sibling shell left into a
// signed-in session for the main window.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace talvo::signin {

// Why the main window opens the start address instead of a hand-off address.
enum class StartReason {
  NoRecord, // no usable shared record
  Refused,  // the server refused the refresh token or the new access token; record deleted
  Offline,  // server unreachable, another failure or an unusable reply; record untouched
  Busy,     // device.lock not obtained within 3 seconds
  NoVault,  // the credential store failed, or the rotated record failed validation
};

// "no-record", "refused", "offline", "busy", "no-vault".
std::string_view start_reason_word(StartReason reason);

// The address the main window opens: the server's hand-off address, or a copy of the start
// address (also when shared sign-in is off). Never fails; writes one diagnostic line. Blocks up
// to 3 seconds for device.lock and then for two requests.
std::string startup_handoff(const std::string& start_address);

// The hand-off with shared sign-in on: sets LAST_SEEN to the directory's stamp, then under
// device.lock rotates the record's refresh token and asks for a ticket. Value: the hand-off
// address. Error: the reason, already written as a diagnostic line.
std::expected<std::string, StartReason> ticket_handoff(const std::string& start_address);

// False only when TALVO_SHARED_SIGNIN, trimmed of Unicode white space, is exactly "0"; read
// anew at each call.
bool shared_signin_enabled();

} // namespace talvo::signin
