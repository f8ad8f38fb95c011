// The start-up hand-off against the session's Secret Service and a local HTTPS server on the
// application host, and the switch that turns shared sign-in off.
#include "shared-signin/src/forget.hpp"
#include "shared-signin/src/record.hpp"
#include "src/main/startup.hpp"
#include "src/signin/handoff.hpp"
#include "tests/signin-shell/fixture.hpp"
#include "tests/support/connect_proxy.hpp"

#include <talvo/settings.hpp>

namespace talvo::signin::test {
namespace {

// The characters are part of the test: the new token holds signs that a record must accept, and
// the plus in the ticket has to be escaped in the address that is opened.
const std::string kOldToken = "OldRefreshToken-0123456789";
const std::string kNewToken = "NewRefreshToken+/=~_abcdefgh";
const std::string kAccess = "AccessToken.zyxwvutsrq";
const std::string kTicket = "Ticket+ABCDEFGHIJKLMNOP";
const std::string kStart(PANEL_URL);

// The refresh value goes in as raw JSON and callers bring their own quotes, so that one row can
// send a number instead of a string.
std::string refreshed(const std::string& token, const std::string& refresh) {
  return "{\"token\":\"" + token + "\",\"refreshToken\":" + refresh + "}";
}

TEST(SigninShellSwitch, OnlyATrimmedZeroTurnsItOff) {
  struct Row {
    std::optional<std::string> value;
    bool on;
  };
  // Only the ends are trimmed and the rest must be exactly "0": " 0 " becomes "0" and is off,
  // while "0 0" keeps its inner space and "00" its second digit, so both are on.
  const Row rows[] = {
      {std::nullopt, true},
      {"0", false},
      {" 0 ", false},
      {"\t0\n", false},
      {"\u00a00\u3000", false}, // Unicode white space is trimmed too
      {"00", true},
      {"false", true},
      {"off", true},
      {"", true},
      {"0 0", true},
      {"\xff", true}, // not valid UTF-8: on
  };
  for (const Row& row : rows) {
    ScopedEnv env("TALVO_SHARED_SIGNIN", row.value);
    EXPECT_EQ(shared_signin_enabled(), row.on) << (row.value ? "\"" + *row.value + "\"" : "unset");
  }
}

class SigninShellHandoff : public SigninStoreTest {};

TEST_F(SigninShellHandoff, SwitchedOffTouchesNothing) {
  ScopedEnv off("TALVO_SHARED_SIGNIN", " 0 ");
  // A record, a stamp and a server that would answer are all in place, so only the switch can
  // explain that nothing happens.
  ASSERT_TRUE(store_shared_record("u1", kOldToken));
  write_stamp("4242\n");
  TlsServer server(
      routes({{"/api/auth/refresh", {200, refreshed(kAccess, "\"" + kNewToken + "\"")}}}));
  StderrCapture err;
  EXPECT_EQ(startup_handoff(kStart), kStart);
  EXPECT_EQ(signin_lines(err.text()), std::vector<std::string>{"start: off"});
  // The stamp on disk is 4242; staying at 0 shows that not even the stamp is taken over while off.
  EXPECT_EQ(LAST_SEEN.load(), 0);
  EXPECT_TRUE(server.seen().empty());
  EXPECT_FALSE(std::filesystem::exists(dir() / "device.lock"));
  EXPECT_NE(shared_record_text()->find(kOldToken), std::string::npos);
}

// One row per outcome: what the store held and the server answered, the line, the record after.
TEST_F(SigninShellHandoff, OutcomesTable) {
  // Untouched means the same text to the last byte, Rotated the new token with a fresh time.
  // Deleted and Absent both expect no record and differ only in whether the row stored one.
  enum class After { Untouched, Deleted, Rotated, Absent };
  struct Row {
    const char* name;
    bool record;
    bool server;
    std::optional<Reply> refresh;
    std::optional<Reply> ticket;
    const char* line;
    After after;
    std::size_t requests;
  };
  const std::string good_refresh = refreshed(kAccess, "\"" + kNewToken + "\"");
  const std::string good_ticket = "{\"ticket\":\"" + kTicket + "\"}";
  // A 401 or 403 from the server means the sign-in is over, and the record is deleted, whether the
  // refresh or the ticket was refused. Other failures keep it. The new token is stored before the
  // ticket is asked for, so a 500 at the ticket step leaves the rotated token. A new token that
  // doesn't fit the record stops the work at "no-vault" with the old one still stored.
  const Row rows[] = {
      {"no record", false, true, Reply{200, good_refresh}, Reply{200, good_ticket},
       "start: own sign-in (no-record)", After::Absent, 0},
      {"refresh 401", true, true, Reply{401, "{}"}, std::nullopt, "start: own sign-in (refused)",
       After::Deleted, 1},
      {"refresh 403", true, true, Reply{403, "{}"}, std::nullopt, "start: own sign-in (refused)",
       After::Deleted, 1},
      {"refresh 500", true, true, Reply{500, "{}"}, std::nullopt, "start: own sign-in (offline)",
       After::Untouched, 1},
      {"server unreachable", true, false, std::nullopt, std::nullopt,
       "start: own sign-in (offline)", After::Untouched, 0},
      {"refreshToken a number", true, true, Reply{200, refreshed(kAccess, "12345678901234567")},
       std::nullopt, "start: own sign-in (offline)", After::Untouched, 1},
      {"rotated token invalid", true, true,
       Reply{200, refreshed(kAccess, "\"has space 0123456789\"")}, std::nullopt,
       "start: own sign-in (no-vault)", After::Untouched, 1},
      {"ticket 401", true, true, Reply{200, good_refresh}, Reply{401, "{}"},
       "start: own sign-in (refused)", After::Deleted, 2},
      {"ticket 500", true, true, Reply{200, good_refresh}, Reply{500, "{}"},
       "start: own sign-in (offline)", After::Rotated, 2},
      {"ticket too short", true, true, Reply{200, good_refresh},
       Reply{200, "{\"ticket\":\"short\"}"}, "start: own sign-in (offline)", After::Rotated, 2},
      {"success", true, true, Reply{200, good_refresh}, Reply{200, good_ticket},
       "start: shared session \u2192 ticket hand-off", After::Rotated, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clear_shared_record();
    if (row.record) {
      ASSERT_TRUE(store_shared_record("u_1-x", kOldToken));
    }
    // The blanks and the line feed around the number must be ignored: the value expected below is
    // 1700000000123.
    write_stamp("  1700000000123\n");
    // SetUp runs once for the test, not for each row, so the value of the row before is cleared
    // here.
    LAST_SEEN.store(0);
    std::map<std::string, Reply> answers;
    if (row.refresh) answers["/api/auth/refresh"] = *row.refresh;
    if (row.ticket) answers["/api/sso/ticket"] = *row.ticket;
    // Left empty, nothing answers on the application host, which is the unreachable case. It lives
    // inside the loop, so one row's server is gone before the next one starts.
    std::optional<TlsServer> server;
    if (row.server) server.emplace(routes(answers));

    // Taken before the hand-off, as the lower bound for the time in a rotated record.
    const std::int64_t before = now_ms();
    StderrCapture err;
    std::string opened = startup_handoff(kStart);
    std::string text = err.text();

    EXPECT_EQ(signin_lines(text), std::vector<std::string>{row.line});
    // Holds for each row, also without a record: the stamp is taken over whatever becomes of the
    // sign-in.
    EXPECT_EQ(LAST_SEEN.load(), 1700000000123);
    EXPECT_FALSE(lock_exists());
    for (const std::string& secret : {kOldToken, kNewToken, kAccess, kTicket}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "a secret on stderr";
    }
    if (server) {
      EXPECT_EQ(server->seen().size(), row.requests);
    }

    auto stored = shared_record_text();
    switch (row.after) {
    case After::Absent:
    case After::Deleted:
      EXPECT_FALSE(stored);
      break;
    case After::Untouched:
      ASSERT_TRUE(stored);
      // Compared as text, so a rewrite with the same token but a new updated_at would be noticed
      // too.
      EXPECT_EQ(*stored, "{\"v\":1,\"user_id\":\"u_1-x\",\"refresh_token\":\"" + kOldToken +
                             "\",\"updated_at\":1700000000000}");
      break;
    case After::Rotated: {
      ASSERT_TRUE(stored);
      auto record = parse_record(*stored);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->user_id(), "u_1-x");
      EXPECT_EQ(record->refresh_token(), kNewToken);
      // At or after the time noted above, so the old updated_at was not carried along.
      EXPECT_GE(record->updated_at(), before);
      break;
    }
    }

    if (std::string(row.name) == "success") {
      EXPECT_EQ(opened, std::string(settings::kServerBase) +
                            "/api/sso/session?ticket=Ticket%2BABCDEFGHIJKLMNOP"
                            "&next=%2Fapp%2Forvanel%3Fstandalone%3D1%26sv%3D1.0.0.4");
      auto seen = server->seen();
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0].path, "/api/auth/refresh");
      // The refresh is sent with the old token, and the ticket is then asked for with the access
      // token from that reply.
      EXPECT_EQ(seen[0].body, "{\"refreshToken\":\"" + kOldToken + "\"}");
      EXPECT_EQ(seen[1].path, "/api/sso/ticket");
      EXPECT_EQ(seen[1].header("authorization"), "Bearer " + kAccess);
    } else {
      // Whatever went wrong, the app still opens at its normal address.
      EXPECT_EQ(opened, kStart);
    }
  }
}

TEST_F(SigninShellHandoff, LockHeldElsewhereIsBusyAndLeavesTheRecord) {
  ASSERT_TRUE(store_shared_record("u1", kOldToken));
  write_stamp("31\n");
  hold_lock(dir());
  // No routes are needed, because no request may be made without the lock.
  TlsServer server(routes({}));
  StderrCapture err;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(startup_handoff(kStart), kStart);
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(signin_lines(err.text()), std::vector<std::string>{"start: own sign-in (busy)"});
  // The hand-off keeps trying for about 3 s before it gives up; the upper bound keeps a held lock
  // from delaying the start much longer.
  EXPECT_GE(waited, 3s);
  EXPECT_LT(waited, 4s);
  EXPECT_TRUE(server.seen().empty());
  EXPECT_TRUE(lock_exists()) << "another holder's lock is not ours to remove";
  EXPECT_EQ(LAST_SEEN.load(), 31) << "the stamp is taken before the lock";
  EXPECT_TRUE(shared_record_text());
}

// Behind the office proxy: through its tunnel the hand-off works as without one; a proxy that
// refuses or breaks the tunnel never deletes the record, since the server was never asked.
TEST_F(SigninShellHandoff, BehindAProxy) {
  using talvo::test::ConnectProxy;
  struct Row {
    const char* name;
    ConnectProxy::Mode mode;
    int status;
    const char* line;
  };
  // The 401 and 403 rows matter most: from the server these numbers delete the record, from the
  // proxy they must count as offline. The status is 0 where the proxy refuses nothing.
  const Row rows[] = {
      {"tunnel", ConnectProxy::Mode::Tunnel, 0, "start: shared session \u2192 ticket hand-off"},
      {"refused 403", ConnectProxy::Mode::Refuse, 403, "start: own sign-in (offline)"},
      {"refused 401", ConnectProxy::Mode::Refuse, 401, "start: own sign-in (offline)"},
      {"login wanted 407", ConnectProxy::Mode::Refuse, 407, "start: own sign-in (offline)"},
      {"tunnel closed", ConnectProxy::Mode::Close, 0, "start: own sign-in (offline)"},
  };
  // One server serves all the rows, so each row compares its request count with the one noted
  // before it.
  TlsServer server(
      routes({{"/api/auth/refresh", {200, refreshed(kAccess, "\"" + kNewToken + "\"")}},
              {"/api/sso/ticket", {200, "{\"ticket\":\"" + kTicket + "\"}"}}}));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clear_shared_record();
    ASSERT_TRUE(store_shared_record("u1", kOldToken));
    const auto requests_before = server.seen().size();
    ConnectProxy proxy(row.mode, row.status);
    // Declared after the proxy, so the setting is undone before the proxy itself goes away.
    talvo::test::ScopedHttpsProxy via(proxy.url());
    StderrCapture err;
    const std::string opened = startup_handoff(kStart);
    EXPECT_EQ(signin_lines(err.text()), std::vector<std::string>{row.line});
    // Shows that the hand-off really went through the proxy; a direct connection would make the
    // row meaningless.
    EXPECT_FALSE(proxy.requests().empty());
    auto stored = parse_record(shared_record_text().value_or(""));
    ASSERT_TRUE(stored) << "the record stays";
    if (row.mode == ConnectProxy::Mode::Tunnel) {
      EXPECT_NE(opened, kStart);
      EXPECT_EQ(stored->refresh_token(), kNewToken);
      // One request for the refresh and one for the ticket.
      EXPECT_EQ(server.seen().size(), requests_before + 2);
    } else {
      EXPECT_EQ(opened, kStart);
      EXPECT_EQ(stored->refresh_token(), kOldToken);
      EXPECT_EQ(server.seen().size(), requests_before);
    }
  }
}

// The user has locked the keyring: no prompt and no wait; the store counts as failing, so the
// work stops at "no-vault" and nothing is sent, deleted or stamped.
class SigninShellLockedKeyring : public SigninStoreTest {
protected:
  static void lock_keyring() {
    // Waiting for the reply means that the call has been answered before the test goes on, and a
    // failed call gives a non-zero status that the ASSERT catches.
    ASSERT_EQ(std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                          "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                          "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null"),
              0);
  }
};

TEST_F(SigninShellLockedKeyring, StoreWorkStopsAtNoVault) {
  // The record must be stored before the keyring is locked, since work on the store fails
  // afterwards.
  ASSERT_TRUE(store_shared_record("u1", kOldToken));
  write_stamp("77\n");
  lock_keyring();
  TlsServer server(
      routes({{"/api/auth/refresh", {200, refreshed(kAccess, "\"" + kNewToken + "\"")}}}));

  auto started = std::chrono::steady_clock::now();
  StderrCapture err;
  EXPECT_EQ(startup_handoff(kStart), kStart);
  EXPECT_EQ(signin_lines(err.text()), std::vector<std::string>{"start: own sign-in (no-vault)"});

  // Calls the sign-out directly, without the task around it, to see the error value itself.
  SigninCtx ctx = make_ctx(dir());
  auto forgot = forget_shared(ctx);
  ASSERT_FALSE(forgot);
  EXPECT_EQ(forgot.error(), SigninError::no_vault());
  // The clock started before the hand-off, so this bound covers both calls together.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  EXPECT_TRUE(server.seen().empty());
  EXPECT_EQ(signed_out_at(dir()), 77);
  EXPECT_FALSE(lock_exists());
}

} // namespace
} // namespace talvo::signin::test
