// A shell on the driven panel pages: the main window at /app/orvanel and further windows at
// /app/w?as=NAME, each page following the PageDriver.
#pragma once

#include "tests/commands/driver.hpp"
#include "tests/support/shell_fixture.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace talvo::test {

inline const std::string kPanelHost = "https://app.talvo.example";

// The address of a further driven page named `as`.
inline std::string page_url(const std::string& as) {
  return kPanelHost + "/app/w?as=" + as;
}

class CommandsFixture : public ShellFixture {
protected:
  void SetUp() override {
    ShellFixture::SetUp();
    if (HasFatalFailure()) return;
    server().page("/app/orvanel", driven_page());
    server().page("/app/w", driven_page("#2e8b57"));
    driver_.emplace(server());
  }

  PageDriver& driver() { return *driver_; }

  // Starts the shell and waits until its main page follows the driver.
  ShellProcess* start(ShellOptions options = {}) {
    ShellProcess* shell = launch(std::move(options));
    if (!shell) return nullptr;
    main_ = main_window(*shell);
    if (!main_) return nullptr;
    if (!driver().wait_ready("main")) {
      ADD_FAILURE() << "the main page never reported; shell standard error:\n"
                    << shell->stderr_text();
      return nullptr;
    }
    shell_ = shell;
    return shell;
  }
  WindowId main_x() const { return *main_; }

  // One call in page `as`; a failure (and null) when the page gives no answer.
  Json call(const std::string& as, const std::string& cmd, const Json& args = Json::object()) {
    auto r = driver().invoke(as, cmd, args);
    if (!r) {
      ADD_FAILURE() << "no answer to " << cmd << " in page " << as << state_of_shell();
      return Json{{"cmd", cmd}, {"ok", false}, {"error", "(no answer)"}};
    }
    return *r;
  }

  // Whether the shell still runs, and what it wrote, for a failure message.
  std::string state_of_shell() {
    if (!shell_) return {};
    const auto code = shell_->wait_exit(std::chrono::milliseconds(0));
    return (code ? "; the shell ended with " + std::to_string(*code) : "; the shell runs") +
           std::string("; its standard error:\n") + shell_->stderr_text();
  }

  // A step in page `as` that must succeed; gives its value.
  Json run(const std::string& as, const std::string& code,
           std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto r = driver().run(as, code, timeout);
    if (!r) {
      ADD_FAILURE() << "no report of a step in page " << as << state_of_shell();
      return nullptr;
    }
    EXPECT_TRUE((*r)["ok"].get<bool>()) << "step failed in " << as << ": " << (*r).dump();
    return (*r)["value"];
  }

  // Opens a window on page `as` from the main page with these arguments (url added) and waits
  // until its page follows the driver. Gives the command's answer.
  Json open_from_main(const std::string& as, Json args) {
    args["url"] = page_url(as);
    Json r = call("main", "talvo_open_window", args);
    EXPECT_EQ(r, (Json{{"cmd", "talvo_open_window"}, {"ok", true}, {"value", nullptr}}))
        << "opening " << as;
    if (r["ok"] == true) {
      EXPECT_TRUE(driver().wait_ready(as)) << "page " << as << " never reported";
    }
    return r;
  }

  // The labels of the shell's windows, as the main page sees them.
  std::vector<std::string> labels() {
    Json r = call("main", "plugin:window|get_all_windows");
    std::vector<std::string> out;
    if (r["ok"] == true)
      for (const auto& l : r["value"])
        out.push_back(l.get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }

private:
  std::optional<PageDriver> driver_;
  std::optional<WindowId> main_;
  ShellProcess* shell_ = nullptr;
};

// What a call answers, for EXPECT_EQ against call().
inline Json answer_value(const std::string& cmd, Json value) {
  return Json{{"cmd", cmd}, {"ok", true}, {"value", std::move(value)}};
}
inline Json answer_error(const std::string& cmd, std::string error) {
  return Json{{"cmd", cmd}, {"ok", false}, {"error", std::move(error)}};
}
inline std::string acl_refusal(const std::string& key) {
  return "Command " + key + " not allowed by ACL";
}

} // namespace talvo::test
