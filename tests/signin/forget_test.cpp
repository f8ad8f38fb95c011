// The shared sign-out through its table of outcomes, with a real keyring and the local server.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include "shared-signin/src/forget.hpp"
#include "shared-signin/src/lock.hpp"
#include "tests/signin/common.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

namespace talvo::signin::test {
namespace {

// The slash and the plus must reach the server unescaped, as the body check in
// ValidRecordLogsOutAndDeletes spells out.
const std::string kToken = "FORGETsecret/Token+1234";

class SigninForget : public ::testing::Test {
protected:
  void SetUp() override {
    TALVO_REQUIRE_KEYRING();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Test name and process id make the entry unique, for example
    // "test.talvo.forget.NoEntry.4242", so tests running at the same time do not delete each
    // other's entry.
    ctx_.ident.service =
        std::string("test.talvo.forget.") + info->name() + "." + std::to_string(::getpid());
    ASSERT_TRUE(store_delete(ctx_));
    // An old stamp to start from: a test that still reads 1000 knows nothing was written, and a
    // larger value proves a sign-out.
    std::ofstream(dir_.path() / "signed-out-at") << "1000\n";
  }
  void TearDown() override { (void)store_delete(ctx_); }

  // Asks the credential store directly and does not parse the text, so an entry with an unusable
  // record counts as present too.
  bool entry_exists() {
    auto entry = open_entry(ctx_.ident);
    return entry && credstore::get_password(*entry).has_value();
  }
  void put(std::string_view text) { ASSERT_TRUE(store_write(ctx_, text)); }

  TempDir dir_;
  SigninCtx ctx_ = make_ctx(dir_.path());
};

TEST_F(SigninForget, NoEntry) {
  TlsServer server(reply(200, "{}"));
  auto before = now_ms();
  auto got = forget_shared(ctx_);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->removed);
  EXPECT_EQ(got->not_told, "");
  EXPECT_TRUE(server.seen().empty());
  EXPECT_GE(signed_out_at(ctx_.dir), before);
  EXPECT_FALSE(std::filesystem::exists(ctx_.dir / "device.lock"));
}

TEST_F(SigninForget, UnusableEntryIsDeletedWithoutRequest) {
  TlsServer server(reply(200, "{}"));
  // The refresh token is too short for a usable record. The entry still goes and the stamp still
  // moves, but removed stays false and no logout is sent.
  put(R"({"v":1,"user_id":"u1","refresh_token":"short"})");
  auto got = forget_shared(ctx_);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->removed);
  EXPECT_TRUE(server.seen().empty());
  EXPECT_FALSE(entry_exists());
  EXPECT_GT(signed_out_at(ctx_.dir), 1000);
}

TEST_F(SigninForget, ValidRecordLogsOutAndDeletes) {
  // The server's answer has no say in the outcome: a refusal and a server error end like a
  // success, with the entry gone.
  for (int status : {200, 401, 500}) {
    TlsServer server(reply(status, "{}"));
    put(SharedRecord::make("u1", kToken)->to_json());
    // Read again in each round, because the round before has already moved the stamp away from
    // 1000.
    auto old_stamp = signed_out_at(ctx_.dir);
    auto got = forget_shared(ctx_);
    ASSERT_TRUE(got) << status;
    EXPECT_TRUE(got->removed);
    EXPECT_EQ(got->not_told, "");
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/api/auth/logout");
    EXPECT_EQ(seen[0].body, R"({"everywhere":true,"refreshToken":"FORGETsecret/Token+1234"})");
    EXPECT_FALSE(entry_exists());
    EXPECT_GT(signed_out_at(ctx_.dir), old_stamp);
    EXPECT_FALSE(std::filesystem::exists(ctx_.dir / "device.lock"));
  }
}

// No server is started here, so the logout request cannot be delivered; the local sign-out must be
// complete all the same.
TEST_F(SigninForget, ServerUnreachableStillSignsOut) {
  put(SharedRecord::make("u1", kToken)->to_json());
  auto got = forget_shared(ctx_);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->removed);
  EXPECT_FALSE(entry_exists());
}

TEST_F(SigninForget, HeldLockIsBusyAndTouchesNothing) {
  TlsServer server(reply(200, "{}"));
  put(SharedRecord::make("u1", kToken)->to_json());
  auto held = acquire_lock(ctx_.dir, 0ms);
  ASSERT_TRUE(held);
  // A short wait keeps the test quick. The check below allows 10 ms less than these 300 ms.
  ctx_.lock_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto got = forget_shared(ctx_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), SigninError::busy());
  EXPECT_GE(Seconds(std::chrono::steady_clock::now() - start).count(), 0.29);
  EXPECT_TRUE(entry_exists());
  EXPECT_EQ(signed_out_at(ctx_.dir), 1000);
  EXPECT_TRUE(server.seen().empty());
  EXPECT_TRUE(held->held());
}

TEST_F(SigninForget, StoreFailureIsNoVault) {
  TlsServer server(reply(200, "{}"));
  // Runs in a child so that the dead bus address applies there alone; this process keeps its
  // working keyring for TearDown.
  auto r = run_helper({"forget", dir_.path().string()},
                      {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"});
  EXPECT_EQ(r.out, "no-vault\n") << r.err;
  EXPECT_EQ(signed_out_at(ctx_.dir), 1000);
  EXPECT_FALSE(std::filesystem::exists(ctx_.dir / "device.lock"));
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(SigninForget, TwoSignOutsGiveGrowingStamps) {
  // The stamp lies 60 s ahead, so the clock cannot supply a larger one. Each sign-out then has to
  // add one to the stored value: first, first + 1, first + 2.
  std::ofstream(dir_.path() / "signed-out-at") << now_ms() + 60000 << "\n";
  auto first = signed_out_at(dir_.path());
  ASSERT_TRUE(forget_shared(ctx_));
  ASSERT_TRUE(forget_shared(ctx_));
  EXPECT_EQ(signed_out_at(dir_.path()), first + 2);
}

} // namespace

// Expects "forget" and a folder, and prints one word: "removed", "none" or the error's word. A
// failed sign-out also exits with 0, so a caller has to read the output and not the code.
int signin_helper(const std::vector<std::string>& args) {
  if (args.at(0) != "forget") return 99;
  SigninCtx ctx = make_ctx(args.at(1));
  ctx.ident.service = "test.talvo.forget.nobus";
  auto got = forget_shared(ctx);
  std::printf("%s\n", got ? (got->removed ? "removed" : "none")
                          : std::string(signin_error_word(got.error())).c_str());
  return 0;
}

} // namespace talvo::signin::test
