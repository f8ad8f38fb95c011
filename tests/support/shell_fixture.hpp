// A GoogleTest fixture for window tests: the process's X session, a panel server of the test's
// own and helpers to start the shell and find its main window.
//
//   class WindowThing : public talvo::test::ShellFixture {};
//   TEST_F(WindowThing, Works) {
//     server().page("/app/orvanel", panel_page("tvReport({tag: 'hi'})"));
//     ShellProcess* shell = launch();
//     ASSERT_TRUE(shell);
//     auto w = main_window(*shell);
//     ASSERT_TRUE(w);
//     ASSERT_TRUE(server().wait_report("hi", 30s));
//   }
#pragma once

#include "tests/support/files.hpp"
#include "tests/support/panel_server.hpp"
#include "tests/support/shell_process.hpp"
#include "tests/support/x_session.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <vector>

namespace talvo::test {

class ShellFixture : public ::testing::Test {
protected:
  void SetUp() override {
    auto x = XSession::shared();
    ASSERT_TRUE(x) << x.error();
    x_ = *x;
    auto s = PanelServer::start();
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
  }

  void TearDown() override {
    // A screenshot of the screen as the test left it, for a look after a failure.
    if (x_ && HasFailure()) (void)x_->screenshot("at-failure");
    shells_.clear();
  }

  XSession& x() { return *x_; }
  PanelServer& server() { return *server_; }

  // Starts the shell; the process lives until the test ends. Nothing (and a test failure) when
  // it cannot be started.
  ShellProcess* launch(ShellOptions options = {}) {
    if (options.name == "shell" && !shells_.empty())
      options.name = "shell-" + std::to_string(shells_.size() + 1);
    auto p = ShellProcess::start(*x_, *server_, std::move(options));
    if (!p) {
      ADD_FAILURE() << "cannot start the shell: " << p.error();
      return nullptr;
    }
    shells_.push_back(std::move(*p));
    return shells_.back().get();
  }

  // The process's first mapped window; nothing (with a test failure naming the process's
  // standard error) when none appears in time.
  std::optional<WindowId>
  main_window(ShellProcess& shell, std::chrono::milliseconds timeout = std::chrono::seconds(40)) {
    auto w = shell.wait_window(timeout);
    if (!w) {
      const auto code = shell.wait_exit(std::chrono::milliseconds(0));
      ADD_FAILURE() << "no window from the shell"
                    << (code ? " (it exited with " + std::to_string(*code) + ")" : std::string())
                    << "; its standard error:\n"
                    << shell.stderr_text();
    }
    return w;
  }

private:
  XSession* x_ = nullptr;
  std::unique_ptr<PanelServer> server_;
  std::vector<std::unique_ptr<ShellProcess>> shells_;
};

} // namespace talvo::test
