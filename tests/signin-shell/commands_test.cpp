// The sign-in commands and their blocking tasks against the session's Secret Service and a
// local HTTPS server on the application host. The own-page verdict is given directly here; the
// window tests cover it through real pages.
#include "shared-signin/src/record.hpp"
#include "src/signin/commands.hpp"
#include "src/signin/handoff.hpp"
#include "tests/signin-shell/fixture.hpp"

#include <future>
#include <stdexcept>
#include <sys/stat.h>

namespace talvo::signin::test {
namespace {

// The four texts differ, so a hit in the captured output tells which secret leaked and from which
// step.
const std::string kAccess = "AccessFromThePage.0123456789";
const std::string kTicket = "TicketFromServer-0123456789";
const std::string kRefresh = "SessionRefresh/Token=0123456789";
const std::string kStoredToken = "StoredRefreshToken0123456789";

// The user goes in as raw JSON, so a row can pass an object with an empty or unfit id, while the
// refresh token is put in quotes here. The access token is fixed and must stay the same as the
// literal in expect_no_secret, or a leak of it would go unnoticed.
std::string session_reply(const std::string& user_json, const std::string& refresh) {
  return "{\"user\":" + user_json + ",\"token\":\"SessionAccess0123456789\",\"refreshToken\":\"" +
         refresh + "\"}";
}

// These replies are built from kTicket and kRefresh during static initialization, which runs in
// order of definition within a file, so they must stay below them.
const Reply kTicketOk{200, "{\"ticket\":\"" + kTicket + "\"}"};
const Reply kSessionOk{200, session_reply("{\"id\":\"user-7\"}", kRefresh)};

void expect_no_secret(const std::string& text) {
  for (const std::string& secret :
       {kAccess, kTicket, kRefresh, kStoredToken, std::string("SessionAccess0123456789")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "a secret in: " << text;
  }
}

class SigninShellCommands : public SigninStoreTest {};

// Follows the whole chain: the page's access token buys a ticket, the ticket buys a session, and
// the session's user id and refresh token become the record.
TEST_F(SigninShellCommands, MintStoresTheSessionAsTheSharedRecord) {
  TlsServer server(
      routes({{"/api/sso/ticket", kTicketOk}, {"/api/sso/client-session", kSessionOk}}));
  StderrCapture err;
  // Spaces are the page's business: sent as given (a header's trailing space would be lost
  // to the server's parser, so only leading ones can be seen).
  auto r = mint_task(dir(), "  " + kAccess);
  std::string text = err.text();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(signin_lines(text), std::vector<std::string>{"mint: shared record written"});
  expect_no_secret(text);
  auto seen = server.seen();
  // An ASSERT, because the lines below index both requests.
  ASSERT_EQ(seen.size(), 2u);
  // "Bearer " ends in one space and the token begins with two, so the header has three.
  EXPECT_EQ(seen[0].header("authorization"), "Bearer   " + kAccess);
  EXPECT_EQ(seen[1].path, "/api/sso/client-session");
  EXPECT_EQ(seen[1].body, "{\"ticket\":\"" + kTicket + "\"}");
  // An absent record becomes an empty text here, so no empty optional is read, and the ASSERT
  // below guards the fields.
  auto record = parse_record(shared_record_text().value_or(""));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->user_id(), "user-7");
  EXPECT_EQ(record->refresh_token(), kRefresh);
  EXPECT_FALSE(lock_exists());
}

TEST_F(SigninShellCommands, AdoptStartsFromTheTicket) {
  // The ticket route would answer too, so a count of 0 shows that adopt never asked, not that
  // asking failed.
  TlsServer server(
      routes({{"/api/sso/ticket", kTicketOk}, {"/api/sso/client-session", kSessionOk}}));
  StderrCapture err;
  auto r = adopt_task(dir(), kTicket);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(signin_lines(err.text()), std::vector<std::string>{"adopt: shared record written"});
  EXPECT_EQ(server.count("/api/sso/ticket"), 0u);
  EXPECT_EQ(server.count("/api/sso/client-session"), 1u);
  EXPECT_TRUE(parse_record(shared_record_text().value_or("")));
}

// Failures leave the stored record as it was, and the lock released.
TEST_F(SigninShellCommands, MintAndAdoptErrorWords) {
  // An empty ticket or session leaves that path without a route. The word is both the task's error
  // and the end of its stderr line, and requests counts the calls to both paths together.
  struct Row {
    const char* name;
    bool adopt;
    std::string secret;
    std::optional<Reply> ticket;
    std::optional<Reply> session;
    const char* word;
    std::size_t requests;
  };
  const Row rows[] = {
      {"blank token", false, " \t\u3000 ", kTicketOk, kSessionOk, "bad-token", 0},
      {"empty ticket", true, "", kTicketOk, kSessionOk, "bad-ticket", 0},
      {"token with a line feed", false, "abc\ndef", kTicketOk, kSessionOk, "unavailable", 0},
      {"ticket refused", false, kAccess, Reply{401, "{}"}, kSessionOk, "refused", 1},
      {"ticket 500", false, kAccess, Reply{500, "{}"}, kSessionOk, "unavailable", 1},
      {"no ticket in the reply", false, kAccess, Reply{200, "{\"t\":1}"}, kSessionOk, "bad-reply",
       1},
      {"session refused", true, kTicket, std::nullopt, Reply{403, "{}"}, "refused", 1},
      {"session without user id", true, kTicket, std::nullopt,
       Reply{200, session_reply("{\"id\":\"\"}", kRefresh)}, "bad-reply", 1},
      {"session token unfit for the record", false, kAccess, kTicketOk,
       Reply{200, session_reply("{\"id\":\"user-7\"}", "short")}, "no-vault", 2},
      {"user id unfit for the record", true, kTicket, std::nullopt,
       Reply{200, session_reply("{\"id\":\"a b\"}", kRefresh)}, "no-vault", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Stored anew for each row, so a row that damaged the record can't spoil the next one.
    ASSERT_TRUE(store_shared_record("keeper", kStoredToken));
    const std::string before = shared_record_text().value_or("");
    // With the folder gone, its presence after the task tells whether the task got as far as the
    // lock.
    std::filesystem::remove_all(dir());
    std::map<std::string, Reply> answers;
    if (row.ticket) answers["/api/sso/ticket"] = *row.ticket;
    if (row.session) answers["/api/sso/client-session"] = *row.session;
    TlsServer server(routes(answers));
    StderrCapture err;
    auto r = row.adopt ? adopt_task(dir(), row.secret) : mint_task(dir(), row.secret);
    std::string text = err.text();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.word);
    // The whole list is compared, so a second line from the same task would fail the row too.
    EXPECT_EQ(signin_lines(text),
              std::vector<std::string>{std::string(row.adopt ? "adopt: " : "mint: ") + row.word});
    expect_no_secret(text);
    EXPECT_EQ(server.seen().size(), row.requests);
    EXPECT_EQ(shared_record_text().value_or(""), before);
    // Picks just the blank token and the empty ticket. The token with a line feed also sends
    // nothing, but its word is "unavailable", so its folder isn't checked; "bad-reply" comes after
    // a request.
    if (row.requests == 0 && std::string(row.word).starts_with("bad-")) {
      EXPECT_FALSE(std::filesystem::exists(dir())) << "a blank text must not touch the lock";
    }
    EXPECT_FALSE(lock_exists());
  }
}

TEST_F(SigninShellCommands, LockHeldElsewhereIsBusy) {
  ASSERT_TRUE(store_shared_record("keeper", kStoredToken));
  write_stamp("77\n");
  hold_lock(dir());
  TlsServer server(
      routes({{"/api/sso/ticket", kTicketOk}, {"/api/sso/client-session", kSessionOk}}));
  // Both tasks wait for the same held lock at once, so the test takes one waiting time instead of
  // two. The async policy gives each its own thread; a deferred task would start only at get().
  auto mint = std::async(std::launch::async, [&] { return mint_task(dir(), kAccess); });
  auto forget = std::async(std::launch::async, [&] { return forget_task(dir()); });
  auto m = mint.get();
  auto f = forget.get();
  EXPECT_EQ(m, TaskResult(std::unexpected(std::string("busy"))));
  EXPECT_EQ(f, TaskResult(std::unexpected(std::string("busy"))));
  EXPECT_TRUE(server.seen().empty());
  EXPECT_TRUE(shared_record_text());
  // A sign-out raises the stamp, so 77 shows that forget did nothing without the lock.
  EXPECT_EQ(signed_out_at(dir()), 77);
}

// A sign-in folder that is not ours stops the work that rotates the token, never a sign-out.
TEST_F(SigninShellCommands, AFolderNotOursStopsNoSignOut) {
  // All four paths have a reply, so a request that isn't seen was held back by the shell and not
  // lost to a missing route.
  TlsServer server(routes({{"/api/sso/ticket", kTicketOk},
                           {"/api/sso/client-session", kSessionOk},
                           {"/api/auth/refresh", {200, "{}"}},
                           {"/api/auth/logout", {200, "{}"}}}));
  ASSERT_TRUE(store_shared_record("keeper", kStoredToken));
  ASSERT_EQ(::chmod(dir().c_str(), 0777), 0); // others may write: not used
  EXPECT_EQ(mint_task(dir(), kAccess), TaskResult(std::unexpected(std::string("busy"))));
  // With no hand-off possible, the start address comes back unchanged.
  EXPECT_EQ(startup_handoff("https://app.talvo.example/app/x"), "https://app.talvo.example/app/x");
  EXPECT_TRUE(server.seen().empty());
  EXPECT_TRUE(shared_record_text());

  StderrCapture err;
  // The sign-out goes ahead without the lock: the server is told and the record removed, and the
  // result is true as in a normal sign-out. Only the stamp is left out, which is what the long
  // line tells the user.
  EXPECT_EQ(forget_task(dir()), TaskResult(true));
  EXPECT_EQ(signin_lines(err.text()),
            std::vector<std::string>{"forget: record removed; sign-in folder " + dir().string() +
                                     " not used (open to other users); other shells learn of the "
                                     "sign-out only when their next refresh fails"});
  EXPECT_FALSE(shared_record_text());
  EXPECT_EQ(server.count("/api/auth/logout"), 1u);
  // Neither a stamp nor a lock file was written into the folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir()));
}

TEST_F(SigninShellCommands, ForgetSignsOutAndRaisesTheStamp) {
  TlsServer server(routes({{"/api/auth/logout", {200, "{}"}}}));
  ASSERT_TRUE(store_shared_record("keeper", kStoredToken));
  // A low starting value: the new stamp must be above it, not merely present.
  write_stamp("5\n");
  {
    StderrCapture err;
    EXPECT_EQ(forget_task(dir()), TaskResult(true));
    EXPECT_EQ(signin_lines(err.text()), std::vector<std::string>{"forget: record removed"});
  }
  EXPECT_FALSE(shared_record_text());
  EXPECT_EQ(server.count("/api/auth/logout"), 1u);
  const std::int64_t first = signed_out_at(dir());
  EXPECT_GT(first, 5);
  {
    StderrCapture err;
    // Without a record there is no token to log out with, so the result is false and the logout
    // count stays at 1. The stamp still rises, and must be strictly greater than the first even
    // when both calls fall close together.
    EXPECT_EQ(forget_task(dir()), TaskResult(false));
    EXPECT_EQ(signin_lines(err.text()), std::vector<std::string>{"forget: no record"});
  }
  EXPECT_EQ(server.count("/api/auth/logout"), 1u);
  EXPECT_GT(signed_out_at(dir()), first);
}

TEST_F(SigninShellCommands, CommandsAnswerNoToOtherPagesAndFalseWhenOff) {
  TlsServer server(
      routes({{"/api/sso/ticket", kTicketOk}, {"/api/sso/client-session", kSessionOk}}));
  ASSERT_TRUE(store_shared_record("keeper", kStoredToken));
  // Counts how often this shell was told to clear its own session; a refused page must not get
  // that far.
  int local = 0;
  auto sign_out_here = [&] { ++local; };
  // The first argument is the verdict on the calling page. It is false here while a record exists
  // and the server would answer, so "no" can only come from the verdict.
  EXPECT_EQ(signin_mint(false, kAccess), shell::Result<shell::Json>(std::unexpected("no")));
  EXPECT_EQ(signin_share(false, kTicket), shell::Result<shell::Json>(std::unexpected("no")));
  EXPECT_EQ(signin_state(false), shell::Result<shell::Json>(std::unexpected("no")));
  EXPECT_EQ(signin_forget_here(false, sign_out_here),
            shell::Result<shell::Json>(std::unexpected("no")));
  EXPECT_EQ(local, 0);

  // From here on the verdict is true, so the false results come from the switch alone.
  ScopedEnv off("TALVO_SHARED_SIGNIN", "0");
  EXPECT_EQ(signin_mint(true, kAccess), shell::Result<shell::Json>(false));
  EXPECT_EQ(signin_share(true, kTicket), shell::Result<shell::Json>(false));
  EXPECT_EQ(signin_state(true), shell::Result<shell::Json>(shell::Json{{"signed_in", false}}));
  EXPECT_EQ(talvo_signin_forget(), shell::Result<shell::Json>(false));
  EXPECT_TRUE(server.seen().empty());
  EXPECT_TRUE(shared_record_text()) << "nothing is done while off";
  // No stamp file was written, which reads as 0.
  EXPECT_EQ(signed_out_at(dir()), 0);

  // Forget here still signs this shell out locally.
  write_stamp("900\n");
  StderrCapture err;
  // False says that no shared record was removed; the local sign-out runs all the same. LAST_SEEN
  // moves up to the 900 found on disk although this call writes no stamp.
  EXPECT_EQ(signin_forget_here(true, sign_out_here), shell::Result<shell::Json>(false));
  EXPECT_EQ(local, 1);
  EXPECT_EQ(LAST_SEEN.load(), 900);
  EXPECT_EQ(signin_lines(err.text()),
            std::vector<std::string>{"forget: this app clears its cookies now"});
}

TEST_F(SigninShellCommands, CommandsOnTheRunTime) {
  TlsServer server(routes({{"/api/sso/ticket", kTicketOk},
                           {"/api/sso/client-session", kSessionOk},
                           {"/api/auth/logout", {200, "{}"}}}));
  // The steps build on each other: no record, one from mint, a blank token that is turned down, a
  // share that replaces the record, and then the sign-out.
  EXPECT_EQ(signin_state(true), shell::Result<shell::Json>(shell::Json{{"signed_in", false}}));
  EXPECT_EQ(signin_mint(true, kAccess), shell::Result<shell::Json>(true));
  EXPECT_EQ(signin_state(true), shell::Result<shell::Json>(shell::Json{{"signed_in", true}}));
  EXPECT_EQ(signin_mint(true, "  "), shell::Result<shell::Json>(std::unexpected("bad-token")));
  EXPECT_EQ(signin_share(true, kTicket), shell::Result<shell::Json>(true));

  int local = 0;
  StderrCapture err;
  // True this time, since the record written by the share was there to remove. The stderr lines
  // show the order: first the shared record, then this app's cookies.
  EXPECT_EQ(signin_forget_here(true, [&] { ++local; }), shell::Result<shell::Json>(true));
  EXPECT_EQ(local, 1);
  EXPECT_EQ(signin_lines(err.text()),
            (std::vector<std::string>{"forget: record removed",
                                      "forget: this app clears its cookies now"}));
  EXPECT_EQ(LAST_SEEN.load(), signed_out_at(dir())) << "its own stamp is taken as seen";
  EXPECT_GT(LAST_SEEN.load(), 0);
  EXPECT_EQ(signin_state(true), shell::Result<shell::Json>(shell::Json{{"signed_in", false}}));

  // forget leaves LAST_SEEN behind, so the watcher acts on its stamp.
  const std::int64_t seen = LAST_SEEN.load();
  // False because the sign-out above has already removed the record; the stamp is raised
  // nevertheless.
  EXPECT_EQ(talvo_signin_forget(), shell::Result<shell::Json>(false));
  EXPECT_EQ(LAST_SEEN.load(), seen);
  EXPECT_GT(signed_out_at(dir()), seen);
}

TEST(SigninShellWorker, ATaskThatFailsToDeliverIsWorker) {
  // Moving this promise into the short scope below destroys it without a value, so its future
  // holds a broken-promise error. The second case stores an exception instead. Both must come back
  // as "worker" rather than be thrown at the caller.
  std::promise<TaskResult> dropped;
  auto never = dropped.get_future();
  { auto gone = std::move(dropped); }
  EXPECT_EQ(await_task(std::move(never)), TaskResult(std::unexpected(std::string("worker"))));

  std::promise<TaskResult> threw;
  threw.set_exception(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(await_task(threw.get_future()), TaskResult(std::unexpected(std::string("worker"))));

  std::promise<TaskResult> fine;
  // An error the task itself returned is a normal result and passes through with its own word.
  fine.set_value(std::unexpected(std::string("busy")));
  EXPECT_EQ(await_task(fine.get_future()), TaskResult(std::unexpected(std::string("busy"))));
}

} // namespace
} // namespace talvo::signin::test
