/*
 * Starts the shell under run-in-hostns with an environment built from nothing and a temporary
 * home, and returns an object that owns both the process and that folder. The variables are
 * gathered as pairs so that a test can replace a default, and they become NAME=value strings just
 * before the start. signout_elsewhere() runs a second process against the same home and sign-in
 * folder while the first may still be running.
 */
#include "tests/support/shell_process.hpp"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace talvo::test {

std::filesystem::path shell_binary() {
  return TALVO_TEST_SHELL_BINARY;
}

std::filesystem::path run_in_hostns() {
  return TALVO_TEST_RUN_IN_HOSTNS;
}

// The kernel ends each argument with a NUL, so "sh\0-c\0\0" gives "sh", "-c" and an empty third
// argument. Empty text gives an empty vector.
std::vector<std::string> process_cmdline(int pid) {
  const std::string raw = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < raw.size()) {
    const auto end = raw.find('\0', start);
    // Without a closing NUL, end is npos and substr cuts the oversized length down to the rest of
    // the text.
    out.push_back(raw.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

Result<std::unique_ptr<ShellProcess>>
ShellProcess::start(const XSession& x, const PanelServer& server, ShellOptions options) {
  auto home = std::make_unique<TempDir>("talvo-shell-home");
  const auto& h = home->path();
  for (const char* sub : {"data", "cache", "config", "runtime", "signin", "hostns"}) {
    std::filesystem::create_directories(h / sub);
  }
  // XDG_RUNTIME_DIR and the sign-in folder must be private.
  chmod((h / "runtime").c_str(), 0700);
  chmod((h / "signin").c_str(), 0700);

  std::string path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  if (options.fake_bin) path = options.fake_bin->string() + ":" + path;
  std::vector<std::pair<std::string, std::string>> vars = {
      {"PATH", path},
      {"DISPLAY", x.display()},
      {"HOME", h.string()},
      {"XDG_DATA_HOME", (h / "data").string()},
      {"XDG_CACHE_HOME", (h / "cache").string()},
      {"XDG_CONFIG_HOME", (h / "config").string()},
      {"XDG_RUNTIME_DIR", (h / "runtime").string()},
      {"TALVO_SIGNIN_DIR", (h / "signin").string()},
      {"TALVO_HOSTNS_DIR", (h / "hostns").string()},
      {"LANG", options.lang},
      // No accessibility bus in the test session; GTK would wait for it.
      {"NO_AT_BRIDGE", "1"},
      {"GDK_BACKEND", "x11"},
  };
  if (!options.shared_signin) vars.emplace_back("TALVO_SHARED_SIGNIN", "0");
  // If the test has no bus address itself, the variable stays unset in this branch.
  if (options.pass_dbus) {
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      vars.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus);
  } else {
    // An address nothing listens at: without one, GLib would start a session bus of its own
    // through the X display, whose socket outlives the test in the temporary folder.
    vars.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (h / "no-bus").string());
  }
  for (auto& [k, v] : options.env) {
    // Removing the old entry first leaves one per name, since a program that looks a variable up
    // in a list with duplicates commonly gets the first. An env entry of LANG=de_DE.UTF-8 thus
    // replaces the default, and if options.env names a variable twice the last one wins.
    std::erase_if(vars, [&](const auto& kv) { return kv.first == k; });
    vars.emplace_back(k, v);
  }
  std::vector<std::string> env;
  for (const auto& [k, v] : vars)
    env.push_back(k + "=" + v);

  // Everything after "--" is the command to run, so options.args reach the shell and not
  // run-in-hostns.
  std::vector<std::string> argv = {run_in_hostns().string(), server.address(), "--",
                                   options.binary.empty() ? shell_binary().string()
                                                          : options.binary.string()};
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  const auto dir = artifact_dir();
  // Processes with the same name share these files, which is why ShellFixture::launch calls its
  // second default shell "shell-2".
  auto out = dir / (options.name + ".stdout");
  auto err = dir / (options.name + ".stderr");
  auto child = Child::start({.argv = argv, .env = env, .out = out, .err = err, .pass_fds = {}});
  if (!child) return std::unexpected(child.error());
  return std::unique_ptr<ShellProcess>(
      new ShellProcess(x, std::move(home), std::move(*child), std::move(out), std::move(err)));
}

// The process is stopped in the body, before home_ is destroyed, so it does not run on in a folder
// that is being removed.
ShellProcess::~ShellProcess() {
  child_.stop(std::chrono::milliseconds(0));
}

// Unlike start() by default, this leaves TALVO_SHARED_SIGNIN unset, and it passes the test's bus
// on even if the shell was started without one. No DISPLAY is set either.
int signout_elsewhere(const ShellProcess& shell, const PanelServer& server) {
  std::vector<std::string> env{"TALVO_SIGNIN_DIR=" + shell.signin_dir().string(),
                               "HOME=" + shell.home().string(), "PATH=/usr/bin:/bin"};
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
  auto child = Child::start({.argv = {run_in_hostns().string(), server.address(), "--",
                                      shell_binary().string(), "--talvo-signout"},
                             .env = env,
                             .out = artifact_dir() / "signout.stdout",
                             .err = artifact_dir() / "signout.stderr"});
  if (!child) {
    ADD_FAILURE() << child.error();
    return -1;
  }
  // A time-out gives -1 without a test failure, whereas a failed start records one, so callers
  // need to check the code.
  return child->wait(std::chrono::seconds(20)).value_or(-1);
}

} // namespace talvo::test
