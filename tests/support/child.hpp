// A child process of a test, in a process group of its own (so that its helpers go with it)
// and bound to the test process's life: if the test dies, the child gets SIGTERM. The test
// process becomes a child subreaper, so that the group's orphans are reaped by stop().
#pragma once

#include "tests/support/files.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvo::test {

struct ChildSpec {
  std::vector<std::string> argv;               // argv[0] looked up on the test's PATH
  std::optional<std::vector<std::string>> env; // "NAME=value" entries; none: inherit
  std::filesystem::path out;                   // standard output file; empty: /dev/null
  std::filesystem::path err;                   // standard error file; empty: /dev/null
  std::vector<int> pass_fds;                   // descriptors the child keeps open
};

class Child {
public:
  // Errors: the program is not found, or fork fails.
  static Result<Child> start(const ChildSpec& spec);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child(); // SIGKILL to the whole group, then reaps the child

  int pid() const { return pid_; }

  // The exit code (128 + signal number for a signal) once the child has ended, or nothing when
  // it still runs after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

  // Sends the signal to the whole process group.
  void signal_group(int sig) const;

  // SIGTERM to the group, then SIGKILL after `grace`; gives the exit code.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

private:
  explicit Child(int pid) : pid_(pid) {}
  int pid_ = -1;
  std::optional<int> status_;
  bool stopped_ = false;
};

} // namespace talvo::test
