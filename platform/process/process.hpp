// Starting programs: by name through PATH, with arguments, each standard stream inherited,
// sent to the null device or captured; waited for or released at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::process {

enum class Stdio { Inherit, Null, Capture };

// Windows process-creation flag that keeps a console window from opening. Accepted on every
// platform; it has no effect here.
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;

struct Command {
  std::string program;           // a name looked up on PATH, or a path with a "/"
  std::vector<std::string> args; // arguments after the program name
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit; // Capture is honoured by run() only
  std::uint32_t creation_flags = 0;
};

struct Output {
  int exit_code = -1; // the program's exit code; 128 + signal number when a signal ended it
  std::string out;    // captured standard output (empty unless captured)
  std::string err;    // captured standard error (empty unless captured)
};

// Starts the program and waits until it ends. Errors: the program cannot be started (the
// system's message, e.g. "No such file or directory"), or its output cannot be read.
std::expected<Output, std::string> run(const Command& cmd);

// As run(), but waits `limit` at most: a program still running then is killed and reaped, and
// the error is kTimedOut.
inline constexpr std::string_view kTimedOut = "timed out";
std::expected<Output, std::string> run(const Command& cmd, std::chrono::milliseconds limit);

// Starts the program and does not wait for it: the child is reaped in the background so that
// it never lingers as a zombie. Gives the child's process id, or the system's message when it
// cannot be started. Capture is treated as Null.
std::expected<int, std::string> spawn_detached(const Command& cmd);

// The path of the running program's own executable, or the system's message.
std::expected<std::string, std::string> current_exe();

} // namespace talvo::process
