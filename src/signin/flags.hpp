// The command-line sign-in flags --talvo-signin-state and --talvo-signout, answered without a
// window or a display.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace talvo::signin {

// `args` are all command-line arguments, the program path first. nullopt when neither flag is
// given (the normal start goes on); else the flag's work is done, its one line printed, and
// the exit code given: 0, or 2 for a failed sign-out. With both flags only the state is told.
std::optional<int> run_signin_flags(const std::vector<std::string>& args);

} // namespace talvo::signin
