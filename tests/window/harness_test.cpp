// The harness itself: the X session has a working window manager, and a program started in
// the host-name namespace reaches the panel server on the panel host over trusted TLS.
#include "tests/support/child.hpp"
#include "tests/support/files.hpp"
#include "tests/support/panel_server.hpp"
#include "tests/support/shell_process.hpp"
#include "tests/support/x_session.hpp"

#include <csignal>
#include <gtest/gtest.h>

namespace talvo::test {
namespace {

TEST(WindowHarness, ServerAnswersOnThePanelHostThroughTheNamespace) {
  auto server = PanelServer::start();
  ASSERT_TRUE(server) << server.error();
  (*server)->page("/hello", "hello\n");
  TempDir tmp;
  // curl checks the certificate against the bundle run-in-hostns binds in: no -k.
  auto curl = [&](std::vector<std::string> args) -> std::optional<int> {
    std::vector<std::string> argv = {"env",
                                     "TALVO_HOSTNS_DIR=" + (tmp.path() / "ns").string(),
                                     run_in_hostns().string(),
                                     (*server)->address(),
                                     "--",
                                     "curl",
                                     "-sS",
                                     "-o",
                                     (tmp.path() / "out").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto c = Child::start({.argv = argv, .err = tmp.path() / "err"});
    if (!c) return std::nullopt;
    return c->wait(30s);
  };
  ASSERT_EQ(curl({"--cookie", "a=b", "https://app.talvo.example/hello?x=%22y%22"}), 0)
      << read_text(tmp.path() / "err");
  EXPECT_EQ(read_text(tmp.path() / "out"), "hello\n");
  const auto req =
      (*server)->wait_request([](const HttpRequest& r) { return r.path == "/hello"; }, 1s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->host, "app.talvo.example");
  EXPECT_EQ(req->target, "/hello?x=%22y%22");
  EXPECT_EQ(req->header("cookie"), "a=b");
  ASSERT_EQ(curl({"https://pexa.talvo.example/report", "--data", "{\"tag\":\"t\",\"v\":1}"}), 0)
      << read_text(tmp.path() / "err");
  const auto report = (*server)->wait_report("t", 1s);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["v"], 1);
}

// The wrapper's own folder (hosts file, CA bundle) is made in the temporary folder and goes
// again however the command ends: success, failure, or the wrapper stopped by a signal.
TEST(WindowHarness, HostNamespaceLeavesNothingInTheTemporaryFolder) {
  struct Case {
    const char* name;
    const char* script; // run inside the namespace, after listing the temporary folder
    bool terminate;     // SIGTERM to the wrapper while the command runs
    int exit_code;
  };
  const Case cases[] = {
      {"succeeds", "exit 0", false, 0},
      {"fails", "exit 3", false, 3},
      {"interrupted", "exec sleep 60", true, 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto temp = tmp.path() / "tmp";
    std::filesystem::create_directory(temp);
    const auto seen = tmp.path() / "seen";
    const std::string script = "ls -A \"$TMPDIR\" > '" + seen.string() + ".new' && mv '" +
                               seen.string() + ".new' '" + seen.string() + "'; " + c.script;
    auto child = Child::start({.argv = {"env", "TMPDIR=" + temp.string(), run_in_hostns().string(),
                                        "127.0.0.1", "--", "sh", "-c", script},
                               .err = tmp.path() / "err"});
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(seen); }, 30s))
        << read_text(tmp.path() / "err");
    EXPECT_TRUE(read_text(seen).starts_with("talvo-hostns.")) << read_text(seen);
    if (c.terminate) ::kill(child->pid(), SIGTERM);
    EXPECT_EQ(child->wait(30s), c.exit_code) << read_text(tmp.path() / "err");
    EXPECT_TRUE(std::filesystem::is_empty(temp));
  }
}

TEST(WindowHarness, SessionHasAWindowManager) {
  auto x = XSession::shared();
  ASSERT_TRUE(x) << x.error();
  EXPECT_EQ((*x)->screen(), (Geometry{0, 0, 1920, 1080}));
  auto shot = (*x)->screenshot("root");
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->width, 1920);
  EXPECT_TRUE(std::filesystem::exists(artifact_dir() / "root.png"));
}

} // namespace
} // namespace talvo::test
