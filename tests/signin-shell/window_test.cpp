// Shared sign-in in the real shell: the hand-off at start-up from a record another process
// left, the watcher following a sign-out made by another process, forget-here not taken for a
// sign-out elsewhere, and the commands from the panel page. Runs inside dbus-keyring-session,
// whose Secret Service the shells share with the test.
#include "shared-signin/src/lock.hpp"
#include "shared-signin/src/record.hpp"
#include "shared-signin/src/store.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/shared_record.hpp"
#include "tests/support/shell_fixture.hpp"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <talvo/settings.hpp>
#include <unistd.h>

namespace talvo::test {
namespace {

const std::string kPanelTarget = "/app/orvanel?standalone=1&sv=1.0.0.4";
// A start address of our own, so that the watcher's navigation (to the start address) and
// forget-here's (to the panel start address) can be told apart.
const std::string kStartTarget = kPanelTarget + "&from=start";
const std::string kStart = "https://" + std::string(settings::kAppHost) + kStartTarget;
const std::string kSignedOutElsewhere = "[talvo-signin] signed out elsewhere: clearing this app's "
                                        "cookies and showing the sign-in wall\n";

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

bool has_cookie(const HttpRequest& r, std::string_view cookie) {
  return r.header("Cookie").find(cookie) != std::string::npos;
}

bool is_panel_get(const HttpRequest& r) {
  return r.method == "GET" && r.path == "/app/orvanel";
}

class SigninShellWindow : public ShellFixture {
protected:
  void SetUp() override {
    ShellFixture::SetUp();
    if (HasFatalFailure()) return;
    TALVO_REQUIRE_KEYRING();
    clear_shared_record();
  }
  void TearDown() override {
    clear_shared_record();
    ShellFixture::TearDown();
  }

  // Every load of the panel sets the session cookie; `script` runs on load number n (from 1).
  void serve_panel(std::function<std::string(int n)> script) {
    auto loads = std::make_shared<std::atomic<int>>(0);
    server().handle("/app/orvanel", [loads, script](const HttpRequest&) {
      int n = ++*loads;
      return HttpResponse{
          .body =
              panel_page("tvReport({tag: 'load', n: " + std::to_string(n) + "});\n" + script(n)),
          .headers = {{"Set-Cookie", "sid=panel-" + std::to_string(n) + "; Path=/; Secure"}}};
    });
  }

  // The first GET of the panel at or after position `from` of the server's log; `from` then
  // points past it.
  std::optional<HttpRequest> next_panel_get(std::size_t& from, std::chrono::milliseconds timeout) {
    std::optional<HttpRequest> found;
    wait_until(
        [&] {
          auto all = server().requests();
          for (; from < all.size(); ++from) {
            if (is_panel_get(all[from])) {
              found = all[from++];
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }
};

TEST_F(SigninShellWindow, ARecordLeftByAnotherProcessSignsTheShellIn) {
  const std::string old_token = "RecordFromSibling-0123456789";
  const std::string new_token = "RotatedByServer-0123456789";
  const std::string ticket = "TicketForWindow+0123456789";
  ASSERT_TRUE(store_shared_record("sibling-7", old_token));

  server().handle("/api/auth/refresh", [&](const HttpRequest&) {
    return HttpResponse{.content_type = "application/json",
                        .body = "{\"token\":\"AccessForWindow0123\",\"refreshToken\":\"" +
                                new_token + "\"}"};
  });
  server().handle("/api/sso/ticket", [&](const HttpRequest&) {
    return HttpResponse{.content_type = "application/json",
                        .body = "{\"ticket\":\"" + ticket + "\"}"};
  });
  server().handle("/api/sso/session", [](const HttpRequest&) {
    return HttpResponse{
        .status = 302,
        .body = "",
        .headers = {{"Location", kPanelTarget}, {"Set-Cookie", "handoff=yes; Path=/; Secure"}}};
  });
  server().page("/app/orvanel", panel_page("tvReport({tag: 'load'});"));

  ShellProcess* shell = launch({.shared_signin = true});
  ASSERT_TRUE(shell);
  ASSERT_TRUE(main_window(*shell));
  auto handoff = server().wait_request(
      [](const HttpRequest& r) { return r.method == "GET" && r.path == "/api/sso/session"; }, 40s);
  ASSERT_TRUE(handoff) << shell->stderr_text();
  EXPECT_EQ(handoff->target, "/api/sso/session?ticket=TicketForWindow%2B0123456789"
                             "&next=%2Fapp%2Forvanel%3Fstandalone%3D1%26sv%3D1.0.0.4");
  // The page the hand-off leads to carries the session the hand-off set.
  auto landed = server().wait_request(
      [](const HttpRequest& r) { return is_panel_get(r) && has_cookie(r, "handoff=yes"); }, 20s);
  EXPECT_TRUE(landed);

  std::vector<HttpRequest> refreshes;
  for (const auto& r : server().requests())
    if (r.path == "/api/auth/refresh") refreshes.push_back(r);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body, "{\"refreshToken\":\"" + old_token + "\"}");
  auto record = signin::parse_record(shared_record_text().value_or(""));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->user_id(), "sibling-7");
  EXPECT_EQ(record->refresh_token(), new_token);

  const std::string err = shell->stderr_text();
  EXPECT_EQ(occurrences(err, "[talvo-signin] start: shared session \u2192 ticket hand-off\n"), 1u)
      << err;
  for (const std::string& secret :
       {old_token, new_token, ticket, std::string("AccessForWindow0123")})
    EXPECT_EQ(err.find(secret), std::string::npos) << "a secret on the shell's stderr";
}

TEST_F(SigninShellWindow, ASignOutElsewhereClearsTheCookiesWithinTheWatchPeriod) {
  serve_panel([](int) { return std::string(); });
  ShellProcess* shell = launch({.args = {kStart}, .shared_signin = true});
  ASSERT_TRUE(shell);
  ASSERT_TRUE(main_window(*shell));
  // The page's report is sent with the cookie its load set.
  ASSERT_TRUE(server().wait_request(
      [](const HttpRequest& r) { return r.path == "/report" && has_cookie(r, "sid=panel-1"); },
      40s))
      << shell->stderr_text();
  std::size_t from = server().requests().size();

  ASSERT_EQ(signout_elsewhere(*shell, server()), 0) << read_text(artifact_dir() / "signout.stderr");
  const auto signed_out = std::chrono::steady_clock::now();
  auto next = next_panel_get(from, 10s);
  ASSERT_TRUE(next) << shell->stderr_text();
  const auto after = std::chrono::steady_clock::now() - signed_out;
  RecordProperty(
      "reload_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()));
  EXPECT_LT(after, 2s) << "the watcher checks every 1.5 s";
  EXPECT_EQ(next->target, kStartTarget) << "the watcher goes to the start address";
  EXPECT_EQ(next->header("Cookie"), "") << "the cookies were cleared before the navigation";

  // Acted on once: two more watch periods add nothing.
  std::this_thread::sleep_for(3200ms);
  EXPECT_EQ(occurrences(shell->stderr_text(), kSignedOutElsewhere), 1u) << shell->stderr_text();
  std::size_t panel_loads = 0;
  for (const auto& r : server().requests())
    panel_loads += is_panel_get(r);
  EXPECT_EQ(panel_loads, 2u);
}

// Tells when something opens the shell's sign-in folder: every watcher step does, every 1.5 s.
class FolderOpens {
public:
  explicit FolderOpens(const std::filesystem::path& dir)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
  }
  ~FolderOpens() { ::close(fd_); }
  // Waits for the next open of the folder itself; false after `timeout`.
  bool next(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      alignas(inotify_event) char buf[4096];
      for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
          auto* e = reinterpret_cast<inotify_event*>(p);
          if (e->len == 0 && (e->mask & IN_OPEN)) return true;
          p += sizeof(inotify_event) + e->len;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd pfd{fd_, POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(left.count()));
    }
  }
  void drain() {
    char buf[4096];
    while (::read(fd_, buf, sizeof buf) > 0) {
    }
  }

private:
  int fd_;
};

// Writes a sign-out stamp as a sibling shell does: whole, by a rename.
void stamp_now(const std::filesystem::path& dir) {
  const auto tmp = dir / "stamp.tmp";
  std::ofstream(tmp) << signin::now_ms() << "\n";
  std::filesystem::rename(tmp, dir / "signed-out-at");
}

TEST_F(SigninShellWindow, GainingTheFocusChecksForASignOutAtOnce) {
  serve_panel([](int) { return std::string(); });
  ShellProcess* shell = launch({.args = {kStart}, .shared_signin = true});
  ASSERT_TRUE(shell);
  auto main = main_window(*shell);
  ASSERT_TRUE(main);
  ASSERT_TRUE(server().wait_request([](const HttpRequest& r) { return r.path == "/report"; }, 40s))
      << shell->stderr_text();
  // Another client to take the focus from the main window.
  auto other = Child::start({.argv = {"xmessage", "-name", "talvo-focus-thief", "focus"},
                             .env = std::vector<std::string>{"DISPLAY=" + x().display()}});
  ASSERT_TRUE(other) << other.error();
  auto thief = x().wait_for_pid(other->pid(), 10s);
  if (!thief) thief = x().wait_for_title("talvo-focus-thief", 5s);
  if (!thief) thief = x().wait_for_title("xmessage", 5s);
  ASSERT_TRUE(thief);

  FolderOpens opens(shell->signin_dir());
  // Each round: the focus goes away, and right after a watcher step a sibling signs out and the
  // main window gets the focus back. The focus hook acts long before the watcher's next step,
  // 1.5 s later; a round whose reload comes later than that proves nothing, so it is run again.
  bool proven = false;
  for (int round = 0; round < 3 && !proven; ++round) {
    x().activate(*thief);
    ASSERT_TRUE(wait_until([&] { return x().active_window() == *thief; }, 10s));
    std::size_t from = server().requests().size();
    opens.drain();
    ASSERT_TRUE(opens.next(5s)) << "the watcher looks at the folder every 1.5 s";
    const auto step = std::chrono::steady_clock::now();
    stamp_now(shell->signin_dir());
    x().activate(*main);
    auto reload = next_panel_get(from, 10s);
    ASSERT_TRUE(reload) << shell->stderr_text();
    EXPECT_EQ(reload->target, kStartTarget);
    EXPECT_EQ(reload->header("Cookie"), "");
    const auto after = std::chrono::steady_clock::now() - step;
    RecordProperty(
        "reload_ms_round_" + std::to_string(round),
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()));
    proven = after < 1300ms;
  }
  EXPECT_TRUE(proven) << "no reload came before the watcher's next step";
}

TEST_F(SigninShellWindow, ForgetHereIsNotTakenForASignOutElsewhereButForgetIs) {
  // Load 1 signs out here; load 2 (the panel start address) signs out for all shells.
  serve_panel([](int n) -> std::string {
    if (n == 1) return "tvInvoke('talvo_signin_forget_here', {});";
    // Later than one watch period, so that a step in between would see forget-here's stamp.
    if (n == 2) return "setTimeout(() => tvInvoke('talvo_signin_forget', {}), 2000);";
    return "";
  });
  ShellProcess* shell = launch({.args = {kStart}, .shared_signin = true});
  ASSERT_TRUE(shell);
  ASSERT_TRUE(main_window(*shell));

  // The page that asked is navigated away, so its answer goes unseen; the reload shows it.
  std::size_t from = 0;
  ASSERT_TRUE(next_panel_get(from, 40s)) << shell->stderr_text();
  auto reload = next_panel_get(from, 20s);
  ASSERT_TRUE(reload) << shell->stderr_text();
  EXPECT_EQ(reload->target, kPanelTarget) << "forget-here reloads the panel start address";
  EXPECT_EQ(reload->header("Cookie"), "") << "cleared before the reload";

  // The watcher leaves forget-here's own stamp alone, but forget's stamp, 2 s later, is a
  // sign-out like any other: the watcher sends the window to the start address.
  auto followed = next_panel_get(from, 10s);
  ASSERT_TRUE(followed) << shell->stderr_text();
  EXPECT_EQ(followed->target, kStartTarget);
  EXPECT_EQ(followed->header("Cookie"), "");
  std::this_thread::sleep_for(1600ms);
  const std::string err = shell->stderr_text();
  EXPECT_EQ(occurrences(err, kSignedOutElsewhere), 1u) << err;
  EXPECT_EQ(occurrences(err, "[talvo-signin] forget: no record\n"), 2u) << err;
  EXPECT_EQ(occurrences(err, "[talvo-signin] forget: this app clears its cookies now\n"), 1u)
      << err;
  // Order: forget-here's two lines, then forget's line, then the watcher's.
  EXPECT_LT(err.find("clears its cookies now"), err.rfind("forget: no record"));
  EXPECT_LT(err.rfind("forget: no record"), err.find("signed out elsewhere"));
}

TEST_F(SigninShellWindow, CommandsFromThePanelPage) {
  server().handle("/api/sso/ticket", [](const HttpRequest&) {
    return HttpResponse{.content_type = "application/json",
                        .body = "{\"ticket\":\"TicketFromMint0123456\"}"};
  });
  server().handle("/api/sso/client-session", [](const HttpRequest&) {
    return HttpResponse{.content_type = "application/json",
                        .body = "{\"user\":{\"id\":\"page-user\"},\"token\":\"x\","
                                "\"refreshToken\":\"SessionRefresh0123456\"}"};
  });
  server().page("/app/orvanel", panel_page(R"JS(
    tvInvokeAndReport('answers', [
      ['talvo_signin_state', {}],
      ['talvo_signin_mint', {access: '   '}],
      ['talvo_signin_mint', {access: 'PageAccess0123456789'}],
      ['talvo_signin_state', {}],
      ['talvo_signin_share', {ticket: 'PageTicket0123456789'}],
    ]);
  )JS"));
  ShellProcess* shell = launch({.shared_signin = true});
  ASSERT_TRUE(shell);
  ASSERT_TRUE(main_window(*shell));
  auto r = server().wait_report("answers", 40s);
  ASSERT_TRUE(r) << shell->stderr_text();
  const Json& res = (*r)["results"];
  EXPECT_EQ(res[0]["value"], Json({{"signed_in", false}})) << r->dump();
  EXPECT_EQ(res[1]["error"], "bad-token") << r->dump();
  EXPECT_EQ(res[2]["value"], true) << r->dump();
  EXPECT_EQ(res[3]["value"], Json({{"signed_in", true}})) << r->dump();
  EXPECT_EQ(res[4]["value"], true) << r->dump();
  auto record = signin::parse_record(shared_record_text().value_or(""));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->user_id(), "page-user");
  const std::string err = shell->stderr_text();
  EXPECT_EQ(occurrences(err, "[talvo-signin] mint: shared record written\n"), 1u) << err;
  EXPECT_EQ(occurrences(err, "[talvo-signin] adopt: shared record written\n"), 1u) << err;
  EXPECT_EQ(err.find("PageAccess0123456789"), std::string::npos);
  EXPECT_EQ(err.find("SessionRefresh0123456"), std::string::npos);
}

TEST_F(SigninShellWindow, SwitchedOffTheCommandsDoNothing) {
  ASSERT_TRUE(store_shared_record("keeper", "KeptToken0123456789", 5));
  server().page("/app/orvanel", panel_page(R"JS(
    tvInvokeAndReport('answers', [
      ['talvo_signin_state', {}],
      ['talvo_signin_mint', {access: 'PageAccess0123456789'}],
      ['talvo_signin_forget', {}],
    ]);
  )JS"));
  ShellProcess* shell = launch({.env = {{"TALVO_SHARED_SIGNIN", " 0 "}}});
  ASSERT_TRUE(shell);
  ASSERT_TRUE(main_window(*shell));
  auto r = server().wait_report("answers", 40s);
  ASSERT_TRUE(r) << shell->stderr_text();
  const Json& res = (*r)["results"];
  EXPECT_EQ(res[0]["value"], Json({{"signed_in", false}})) << r->dump();
  EXPECT_EQ(res[1]["value"], false) << r->dump();
  EXPECT_EQ(res[2]["value"], false) << r->dump();
  for (const auto& req : server().requests())
    EXPECT_FALSE(req.path.starts_with("/api/")) << req.path;
  EXPECT_TRUE(shared_record_text()) << "the record stays";
  EXPECT_EQ(occurrences(shell->stderr_text(), "[talvo-signin] start: off\n"), 1u);

  // No watcher either: a sign-out elsewhere leaves this shell's page alone.
  std::size_t from = server().requests().size();
  ASSERT_EQ(signout_elsewhere(*shell, server()), 0) << read_text(artifact_dir() / "signout.stderr");
  EXPECT_FALSE(shared_record_text()) << "the sign-out elsewhere removed the record";
  EXPECT_FALSE(next_panel_get(from, 3500ms));
  EXPECT_EQ(shell->stderr_text().find("signed out elsewhere"), std::string::npos);
}

} // namespace
} // namespace talvo::test
