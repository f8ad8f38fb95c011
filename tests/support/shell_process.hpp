// The real talvo-orvanel binary as a user starts it, inside run-in-hostns so that the panel
// host and its siblings resolve to the test's PanelServer and the fixture CA is trusted. The
// environment is clean and the process's home is a fresh folder, so nothing of the machine
// or of another test leaks in.
#pragma once

#include "tests/support/child.hpp"
#include "tests/support/files.hpp"
#include "tests/support/panel_server.hpp"
#include "tests/support/x_session.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvo::test {

struct ShellOptions {
  std::vector<std::string> args;    // command-line arguments after the program
  std::string lang = "en_US.UTF-8"; // LANG; LC_ALL stays unset
  bool shared_signin = false;       // false sets TALVO_SHARED_SIGNIN=0; true leaves it unset
  std::optional<std::filesystem::path> fake_bin;        // put first on PATH (FakePrograms::dir())
  std::vector<std::pair<std::string, std::string>> env; // further variables; override ours
  bool pass_dbus = true;        // hand on DBUS_SESSION_BUS_ADDRESS of the test; false: no bus
  std::string name = "shell";   // names the artefact files <name>.stdout / <name>.stderr
  std::filesystem::path binary; // empty: the talvo-orvanel of this build
};

class ShellProcess {
public:
  // Errors: run-in-hostns or the binary cannot be started.
  static Result<std::unique_ptr<ShellProcess>> start(const XSession& x, const PanelServer& server,
                                                     ShellOptions options = {});
  ~ShellProcess(); // kills the whole process group, WebKit's helpers included

  int pid() const { return child_.pid(); } // also the _NET_WM_PID of its windows

  // The exit code once the process has ended, or nothing if it runs on after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) { return child_.wait(timeout); }
  void kill() { child_.stop(std::chrono::milliseconds(0)); }

  // The process's folders: HOME, and inside it the XDG folders and TALVO_SIGNIN_DIR.
  const std::filesystem::path& home() const { return home_->path(); }
  std::filesystem::path signin_dir() const { return home() / "signin"; }

  std::string stdout_text() const { return read_text(out_); }
  std::string stderr_text() const { return read_text(err_); }

  // The main window, once the process has mapped one.
  std::optional<WindowId> wait_window(std::chrono::milliseconds timeout) const {
    return x_.wait_for_pid(pid(), timeout);
  }

private:
  ShellProcess(const XSession& x, std::unique_ptr<TempDir> home, Child child,
               std::filesystem::path out, std::filesystem::path err)
      : x_(x), home_(std::move(home)), child_(std::move(child)), out_(std::move(out)),
        err_(std::move(err)) {}

  const XSession& x_;
  std::unique_ptr<TempDir> home_;
  Child child_;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

// The talvo-orvanel binary of this build.
std::filesystem::path shell_binary();

// tests/support/run-in-hostns: `run-in-hostns IP -- COMMAND ...`.
std::filesystem::path run_in_hostns();

// Runs `talvo-orvanel --talvo-signout` as another process would, on the shell's sign-in
// directory and keyring, with its output kept as the artefacts signout.stdout/.stderr. Gives
// its exit code (-1 when it could not start or did not end within 20 s).
int signout_elsewhere(const ShellProcess& shell, const PanelServer& server);

// The command line of a running process (/proc/PID/cmdline), one entry per argument.
std::vector<std::string> process_cmdline(int pid);

} // namespace talvo::test
