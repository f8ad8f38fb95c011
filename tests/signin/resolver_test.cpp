// Sign-in work when the name servers take every query and never answer (inside run-in-netns,
// with a keyring of its own): each call still ends within its limit, and the work done under
// device.lock ends before the lock could count as stale, so no second process ever takes it.
#include "shared-signin/src/ctx.hpp"
#include "shared-signin/src/lock.hpp"
#include "shared-signin/src/net.hpp"
#include "shared-signin/src/record.hpp"
#include "src/signin/handoff.hpp"
#include "tests/signin/common.hpp"
#include "tests/support/child.hpp"
#include "tests/support/env.hpp"
#include "tests/support/silent_dns.hpp"

#include <cstdio>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <talvo/settings.hpp>

namespace talvo::signin::test {

using Clock = std::chrono::steady_clock;

// "take-lock DIR": once DIR/device.lock exists, waits for the lock as a sibling shell would,
// only longer than its staleness; prints "got" and the steady clock (shared by all processes)
// at the moment it had it, or "busy".
int signin_helper(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "take-lock") return 99;
  const std::filesystem::path dir = args[1];
  if (!talvo::test::wait_until([&] { return std::filesystem::exists(dir / "device.lock"); }, 10s))
    return 3;
  auto lock = acquire_lock(dir, 25s);
  const auto at = Clock::now().time_since_epoch();
  if (!lock) {
    std::printf("busy\n");
    return 0;
  }
  std::printf("got %lld\n", static_cast<long long>(
                                std::chrono::duration_cast<std::chrono::nanoseconds>(at).count()));
  release_lock(*lock);
  return 0;
}

namespace {

const std::string kToken = "SilentDnsRefresh/Token+0123456789=";
constexpr double kLimit = 10.0; // seconds, for a call and for a whole piece of locked work

double seconds(Clock::duration d) {
  return Seconds(d).count();
}

TEST(SigninResolver, CurlLooksNamesUpOnAThreadOfItsOwn) {
  // The silent name server tests hold the threaded resolver to its limit: a synchronous one
  // could not be bounded at all, and c-ares would bound itself.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  EXPECT_NE(info->features & CURL_VERSION_ASYNCHDNS, 0) << "curl " << info->version;
  EXPECT_EQ(info->ares, nullptr) << "curl " << info->version << " resolves with c-ares";
  std::printf("curl %s: threaded resolver\n", info->version);
}

// A waiter in a process of its own, started before the lock is taken.
class LockWaiter {
public:
  explicit LockWaiter(const std::filesystem::path& dir) {
    auto child = talvo::test::Child::start(
        {.argv = {self_exe(), "--signin-helper", "take-lock", dir.string()}, .out = out_});
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
  }
  // Checks that the waiter had the lock only once the holder's work had ended at `ended`.
  void expect_no_second_holder(Clock::time_point ended) {
    ASSERT_EQ(child_->wait(30s), 0) << "the waiter never saw device.lock";
    const std::string out = talvo::test::read_text(out_);
    if (out.starts_with("got ")) {
      const Clock::time_point got{std::chrono::nanoseconds(std::stoll(out.substr(4)))};
      // A little slack for the holder's own return after its release.
      EXPECT_LT(seconds(ended - got), 0.5)
          << "a second process took device.lock this many seconds before the holder was done";
    } else {
      EXPECT_EQ(out, "busy\n");
    }
  }

private:
  TempDir tmp_;
  std::filesystem::path out_ = tmp_.path() / "out";
  std::optional<talvo::test::Child> child_;
};

class SigninSilentDns : public ::testing::TestWithParam<int> {
protected:
  void SetUp() override {
    auto servers = talvo::test::SilentNameServers::start(GetParam());
    ASSERT_TRUE(servers) << servers.error();
    servers_ = std::move(*servers);
  }
  void TearDown() override {
    if (!servers_ || IsSkipped()) return;
    // Otherwise the time would say nothing about a resolver that never answers.
    EXPECT_GT(servers_->queries(), 0) << "no look-up reached the silent name servers";
    (void)store_delete(ctx_);
  }
  void report(const char* what, Clock::duration took) {
    std::printf("%s with %d silent name server(s): %.2f s, %d queries received\n", what, GetParam(),
                seconds(took), servers_->queries());
  }
  void put_record() {
    TALVO_REQUIRE_KEYRING();
    ASSERT_TRUE(store_write(ctx_, SharedRecord::make("u1", kToken)->to_json()));
  }

  std::unique_ptr<talvo::test::SilentNameServers> servers_;
  TempDir dir_;
  SigninCtx ctx_ = make_ctx(dir_.path());
};

TEST_P(SigninSilentDns, RefreshEndsWithinItsLimit) {
  auto client = http_client();
  const auto start = Clock::now();
  auto got = refresh_session(client, kToken);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), NetError::Unavailable);
  EXPECT_LT(seconds(took), kLimit);
  report("refresh", took);
}

TEST_P(SigninSilentDns, HandoffEndsWithinItsLimitAndKeepsTheLock) {
  put_record();
  if (HasFatalFailure() || IsSkipped()) return;
  talvo::test::ScopedEnv dir_env("TALVO_SIGNIN_DIR", dir_.path().string());
  talvo::test::ScopedEnv switch_env("TALVO_SHARED_SIGNIN", std::nullopt);
  LockWaiter waiter(dir_.path());
  const auto start = Clock::now();
  auto got = ticket_handoff(std::string(settings::kPanelUrl));
  const auto ended = Clock::now();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), StartReason::Offline);
  EXPECT_LT(seconds(ended - start), kLimit);
  report("hand-off", ended - start);
  waiter.expect_no_second_holder(ended);
}

TEST_P(SigninSilentDns, SignOutEndsWithinItsLimitAndKeepsTheLock) {
  put_record();
  if (HasFatalFailure() || IsSkipped()) return;
  LockWaiter waiter(dir_.path());
  auto out = run({TALVO_SIGNIN_BINARY, "--talvo-signout"},
                 {"TALVO_SIGNIN_DIR=" + dir_.path().string(), "-TALVO_SHARED_SIGNIN", "-DISPLAY",
                  "-WAYLAND_DISPLAY"});
  const auto ended = Clock::now();
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, "shared sign-in: signed out (record removed)\n");
  EXPECT_LT(out.elapsed.count(), kLimit);
  report("sign-out", std::chrono::duration_cast<Clock::duration>(out.elapsed));
  waiter.expect_no_second_holder(ended);
}

INSTANTIATE_TEST_SUITE_P(NameServers, SigninSilentDns, ::testing::Values(1, 3),
                         [](const auto& info) { return info.param == 1 ? "One" : "Three"; });

} // namespace
} // namespace talvo::signin::test
