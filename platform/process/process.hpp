// Starting programs: by name through PATH, with arguments, each standard stream inherited,
// sent to the null device or captured; waited for, or left running with a handle. A started
// program gets its three standard streams and no other descriptor of ours.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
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

// A program started without waiting for it. A waiter thread of its own collects its end, so
// it never lingers as a zombie, and the waiter ends with it. Copies share the one program;
// dropping every handle leaves the program running, still collected.
class Spawned {
public:
  int pid() const;
  // True until the program has ended and been reaped.
  bool running() const;
  // Ends the program if it still runs (SIGKILL) and returns once it has been reaped. Never
  // signals another process that reused its id.
  void end() const;

private:
  struct State;
  explicit Spawned(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
  friend std::expected<Spawned, std::string> spawn(const Command& cmd);
};

// Starts the program and does not wait for it. Gives its handle, or the system's message when
// it cannot be started. Capture is treated as Null.
std::expected<Spawned, std::string> spawn(const Command& cmd);

// As spawn(), releasing the handle at once: gives the child's process id.
std::expected<int, std::string> spawn_detached(const Command& cmd);

// The path of the running program's own executable, or the system's message.
std::expected<std::string, std::string> current_exe();

} // namespace talvo::process
