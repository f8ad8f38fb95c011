// The sign-in flags of the real shell binary, with no display, in a keyring of their own
// (dbus-keyring-session) and with the application host on the local test server.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include "shared-signin/src/ctx.hpp"
#include "shared-signin/src/lock.hpp"
#include "tests/signin/common.hpp"
#include "tests/support/connect_proxy.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>

namespace talvo::signin::test {
namespace {

const std::string kToken = "FLAGSrecognisable/Secret+Token=";

class SigninFlagsBinary : public ::testing::Test {
protected:
  void SetUp() override {
    TALVO_REQUIRE_KEYRING();
    ASSERT_TRUE(store_delete(ctx_));
  }
  void TearDown() override { (void)store_delete(ctx_); }

  RunResult shell(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), TALVO_SIGNIN_BINARY);
    for (const char* v : {"-DISPLAY", "-WAYLAND_DISPLAY", "-TALVO_SHARED_SIGNIN"})
      env.push_back(v);
    env.push_back("TALVO_SIGNIN_DIR=" + dir_.path().string());
    return run(args, env);
  }
  void put_record() { ASSERT_TRUE(store_write(ctx_, SharedRecord::make("u1", kToken)->to_json())); }
  bool has_entry() {
    auto r = read_record(ctx_);
    return r && r->has_value();
  }

  TempDir dir_;
  SigninCtx ctx_ = make_ctx(dir_.path()); // the real entry: this keyring is the test's own
};

TEST_F(SigninFlagsBinary, State) {
  auto out = shell({"--talvo-signin-state"});
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.out, "shared sign-in: signed out\n");
  EXPECT_EQ(out.err, "");
  put_record();
  for (auto args : std::vector<std::vector<std::string>>{
           {"--talvo-signin-state"},
           {"--talvo-signin-state", "--talvo-signout"},
           {"--talvo-signout", "https://app.talvo.example/x", "--talvo-signin-state"}}) {
    out = shell(args);
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.out, "shared sign-in: signed in\n");
    EXPECT_EQ(out.err, "");
  }
  EXPECT_TRUE(has_entry()); // both flags: no sign-out
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "signed-out-at"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "device.lock"));
  // A store that cannot be reached reads as signed out.
  out = shell({"--talvo-signin-state"}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"});
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.out, "shared sign-in: signed out\n");
  EXPECT_EQ(out.err, "");
}

TEST_F(SigninFlagsBinary, SignOutReachesServer) {
  TlsServer server(reply(200, "{}"));
  put_record();
  auto out = shell({"--talvo-signout"}, {"TALVO_SHARED_SIGNIN=0"});
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.out, "shared sign-in: signed out (record removed)\n");
  EXPECT_EQ(out.err, "");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/auth/logout");
  EXPECT_EQ(seen[0].header("user-agent"), "TalvoDesktop-Signin/0.1.0");
  EXPECT_EQ(seen[0].body, R"({"everywhere":true,"refreshToken":")" + kToken + R"("})");
  EXPECT_FALSE(has_entry());
  auto stamp = signed_out_at(dir_.path());
  EXPECT_GT(stamp, 0);

  out = shell({"--talvo-signout"});
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.out, "shared sign-in: signed out (no record)\n");
  EXPECT_EQ(out.err, "");
  EXPECT_GT(signed_out_at(dir_.path()), stamp);
  EXPECT_EQ(server.seen().size(), 1u);
}

// Behind an office proxy the logout goes through the tunnel to the server.
TEST_F(SigninFlagsBinary, SignOutThroughAProxyReachesServer) {
  TlsServer server(reply(200, "{}"));
  talvo::test::ConnectProxy proxy(talvo::test::ConnectProxy::Mode::Tunnel);
  put_record();
  auto out = shell({"--talvo-signout"},
                   {"https_proxy=" + proxy.url(), "-HTTPS_PROXY", "-no_proxy", "-NO_PROXY"});
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.out, "shared sign-in: signed out (record removed)\n");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/auth/logout");
  EXPECT_EQ(seen[0].body, R"({"everywhere":true,"refreshToken":")" + kToken + R"("})");
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{"CONNECT app.talvo.example:443 HTTP/1.1"});
  EXPECT_FALSE(has_entry());
}

TEST_F(SigninFlagsBinary, HeldLockIsBusy) {
  put_record();
  auto held = acquire_lock(dir_.path(), 0ms);
  ASSERT_TRUE(held);
  auto out = shell({"--talvo-signout"});
  EXPECT_EQ(out.code, 2);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "shared sign-in: sign-out failed (busy)\n");
  EXPECT_GE(out.elapsed.count(), 2.9);
  EXPECT_LT(out.elapsed.count(), 5.0);
  EXPECT_TRUE(has_entry());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "signed-out-at"));
}

TEST_F(SigninFlagsBinary, StoreFailureIsNoVault) {
  auto out = shell({"--talvo-signout"}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"});
  EXPECT_EQ(out.code, 2);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "shared sign-in: sign-out failed (no-vault)\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "device.lock"));
}

// The failure paths with a recognisable token in the store: nothing of it is ever printed.
TEST_F(SigninFlagsBinary, NoSecretInAnyOutput) {
  std::vector<RunResult> outs;
  {
    TlsServer server(reply(500, R"({"echo":")" + kToken + R"("})"));
    put_record();
    outs.push_back(shell({"--talvo-signin-state"}));
    outs.push_back(shell({"--talvo-signout"}));
  }
  put_record();
  outs.push_back(shell({"--talvo-signout"})); // no server at all
  put_record();
  {
    TlsServer server(reply(401, "{}"), "untrusted.pem", "untrusted.key");
    outs.push_back(shell({"--talvo-signout"}));
  }
  auto held = acquire_lock(dir_.path(), 0ms);
  outs.push_back(shell({"--talvo-signout"}));
  release_lock(*held);
  outs.push_back(
      shell({"--talvo-signout"}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"}));
  for (const auto& o : outs) {
    EXPECT_EQ(o.out.find("FLAGSrecognisable"), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find("FLAGSrecognisable"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("[talvo-signin]"), std::string::npos) << o.err;
  }
}

} // namespace
} // namespace talvo::signin::test
