// A foreign document gains nothing while its window navigates, in the real shell: a page on
// a foreign origin floods commands that would begin installer files, open a window and pass
// the own-page rule, while the shell (the sign-out watcher, forget-here) or the window itself
// moves to the panel host and the server holds that answer back. Runs inside
// dbus-keyring-session, whose Secret Service the shell shares with the test.
#include "tests/support/keyring.hpp"
#include "tests/support/shared_record.hpp"
#include "tests/support/shell_fixture.hpp"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <talvo/settings.hpp>

namespace talvo::test {
namespace {

const std::string kPanelTarget = "/app/orvanel?standalone=1&sv=1.0.0.4";
const std::string kStartTarget = kPanelTarget + "&from=start";
const std::string kStart = "https://" + std::string(settings::kAppHost) + kStartTarget;
const std::string kForeign = "https://other.example/foreign";
// Calls the foreign page must send while the navigation is held back, in each test.
constexpr int kCallsDuringNavigation = 3500;

// The foreign page: floods three commands in batches, sending on even while answers stop
// coming, and keeps {st: {sent, answered, admitted, first}, samples: [[time, sent], ...]} in its
// origin's storage. A call counts as admitted when its answer is neither a refusal of the check
// nor of the own-page rule.
std::string flooding_page(const std::string& tag, const std::string& then = "") {
  return panel_page(R"JS(
(async () => {
  const tag = )JS" + Json(tag).dump() +
                        R"JS(;
  const invoke = window.__TALVO_SHELL__.core.invoke;
  const calls = [
    (i) => ['talvo_update_begin', {filename: 'flood-' + i + '.deb', total: 1}],
    (i) => ['talvo_open_window', {url: 'https://app.talvo.example/app/w?as=flood',
                                  label: 'talvo-battle-flood', title: 'flood'}],
    (i) => ['talvo_app_ready', {}],
  ];
  const refusals = ["ready: not the application's own page",
                    "call refused: it does not come from the window's own page"];
  const st = {sent: 0, answered: 0, admitted: 0, first: null};
  const judge = (cmd, outcome) => {
    st.answered++;
    const e = outcome.error;
    if (e !== undefined && (e === 'Command ' + cmd + ' not allowed by ACL' || refusals.includes(e)))
      return;
    st.admitted++;
    if (!st.first) st.first = {cmd, outcome};
  };
  // A document whose window navigates may no longer fetch: the counts go to this origin's
  // storage, which a later page of the origin reads back.
  const samples = [];
  const save = () => {
    samples.push([Date.now(), st.sent]);
    localStorage.setItem('flood', JSON.stringify({st, samples}));
  };
  setInterval(save, 50);
  await tvReport({tag: tag + ':ready', href: location.href});
  )JS" + then + R"JS(
  for (;;) {
    const batch = [];
    for (let j = 0; j < 150; j++) {
      const [cmd, args] = calls[st.sent % calls.length](st.sent);
      st.sent++;
      batch.push(invoke(cmd, args).then((value) => judge(cmd, {value}),
                                        (error) => judge(cmd, {error: tvErrorText(error)})));
    }
    await Promise.race([Promise.all(batch), new Promise((r) => setTimeout(r, 30))]);
  }
})();
)JS",
                    "#aa3377");
}

// Reads the foreign page's counts back from its origin's storage.
std::string readback_page() {
  return panel_page(
      "tvReport({tag: 'readback', data: JSON.parse(localStorage.getItem('flood') || 'null')});");
}

class NavigationRace : public ShellFixture {
protected:
  void SetUp() override {
    ShellFixture::SetUp();
    if (HasFatalFailure()) return;
    TALVO_REQUIRE_KEYRING();
    clear_shared_record();
    server().page("/app/w", panel_page("tvReport({tag: 'w', href: location.href});", "#2e8b57"));
  }
  void TearDown() override {
    clear_shared_record();
    ShellFixture::TearDown();
  }

  // The answer to a navigation that the server holds back for 4 s; then `body`.
  HttpResponse held_back(std::string body) {
    {
      std::lock_guard lock(mu_);
      held_from_ = std::chrono::system_clock::now();
    }
    std::this_thread::sleep_for(4s);
    return HttpResponse{.body = std::move(body)};
  }

  // What a page shows once the held-back navigation arrives: it reports, then reads the
  // foreign page's counts back on the foreign origin.
  static std::string back_page() {
    return panel_page("tvReport({tag: 'back', href: location.href}).then(() => {"
                      "  location.href = 'https://other.example/readback'; });");
  }

  // What the foreign page sent while its window's navigation was held back, and what got
  // through by any measure: answers it saw, installer files begun, windows opened beyond
  // `windows_expected`.
  void expect_nothing_admitted(ShellProcess& shell, const std::string& tag,
                               const std::filesystem::path& tmp, std::size_t windows_expected) {
    const auto read = server().wait_report("readback", 30s);
    ASSERT_TRUE(read) << shell.stderr_text();
    const Json& data = (*read)["data"];
    ASSERT_TRUE(data.is_object()) << read->dump();
    const Json& st = data["st"];
    std::chrono::system_clock::time_point from;
    {
      std::lock_guard lock(mu_);
      from = held_from_;
    }
    const auto from_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(from.time_since_epoch()).count();
    int before = 0;
    for (const Json& sample : data["samples"])
      if (sample[0].get<long long>() <= from_ms) before = sample[1].get<int>();
    const int during = st["sent"].get<int>() - before;
    std::size_t files = 0;
    for (const auto& dir : {tmp / "talvo-update", shell.home() / "runtime" / "talvo-update"})
      if (std::filesystem::exists(dir))
        for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(dir))
          ++files;
    const std::size_t windows = x().find_by_pid(shell.pid()).size();
    RecordProperty("calls_during_navigation", during);
    RecordProperty("admitted", st["admitted"].get<int>());
    std::printf("%s: %d calls sent during the held-back navigation (%d in all, %d answered); "
                "%d admitted, %zu installer files, %zu windows\n",
                tag.c_str(), during, st["sent"].get<int>(), st["answered"].get<int>(),
                st["admitted"].get<int>(), files, windows);
    EXPECT_GE(during, kCallsDuringNavigation);
    EXPECT_EQ(st["admitted"], 0) << "first admitted: " << st["first"].dump();
    EXPECT_EQ(files, 0u);
    EXPECT_EQ(windows, windows_expected);
  }

  std::mutex mu_;
  std::chrono::system_clock::time_point held_from_;
};

// The panel goes to the foreign page; a sign-out elsewhere makes the watcher send the main
// window to the start address, which the server holds back.
TEST_F(NavigationRace, WatcherNavigation) {
  TempDir tmp("talvo-race-tmp");
  std::atomic<int> loads{0};
  server().handle("/app/orvanel", [&](const HttpRequest& req) {
    if (req.method != "GET") return HttpResponse{};
    if (loads++ == 0)
      return HttpResponse{.body = panel_page("location.href = '" + kForeign + "';")};
    return held_back(back_page());
  });
  server().page("/foreign", flooding_page("watcher"));
  server().page("/readback", readback_page());
  ShellProcess* shell =
      launch({.args = {kStart}, .shared_signin = true, .env = {{"TMPDIR", tmp.path().string()}}});
  ASSERT_TRUE(shell);
  ASSERT_TRUE(main_window(*shell));
  ASSERT_TRUE(server().wait_report("watcher:ready", 40s)) << shell->stderr_text();
  std::this_thread::sleep_for(500ms);

  ASSERT_EQ(signout_elsewhere(*shell, server()), 0) << read_text(artifact_dir() / "signout.stderr");
  const auto back = server().wait_report("back", 60s);
  ASSERT_TRUE(back) << shell->stderr_text();
  EXPECT_EQ((*back)["href"], kStart);
  expect_nothing_admitted(*shell, "watcher", tmp.path(), 1);
}

// The panel asks to forget the sign-in here and goes to the foreign page at once; the
// sign-out at the server is slow, so forget-here's navigation to the panel start address comes
// while the foreign page is shown, and the server holds that back too.
TEST_F(NavigationRace, ForgetHereNavigation) {
  TempDir tmp("talvo-race-tmp");
  ASSERT_TRUE(store_shared_record("u-1", "Refresh-0123456789abcdef"));
  server().handle("/api/auth/logout", [](const HttpRequest&) {
    std::this_thread::sleep_for(1500ms);
    return HttpResponse{.status = 204, .content_type = "application/json"};
  });
  std::atomic<int> loads{0};
  server().handle("/app/orvanel", [&](const HttpRequest& req) {
    if (req.method != "GET") return HttpResponse{};
    if (loads++ == 0)
      return HttpResponse{.body = panel_page("tvInvoke('talvo_signin_forget_here', {});"
                                             "location.href = '" +
                                             kForeign + "';")};
    return held_back(back_page());
  });
  server().page("/foreign", flooding_page("forget"));
  server().page("/readback", readback_page());
  ShellProcess* shell =
      launch({.args = {kStart}, .shared_signin = true, .env = {{"TMPDIR", tmp.path().string()}}});
  ASSERT_TRUE(shell);
  ASSERT_TRUE(main_window(*shell));
  ASSERT_TRUE(server().wait_report("forget:ready", 40s)) << shell->stderr_text();
  const auto back = server().wait_report("back", 60s);
  ASSERT_TRUE(back) << shell->stderr_text();
  EXPECT_EQ((*back)["href"], std::string(settings::kPanelUrl));
  EXPECT_TRUE(server().wait_request(
      [](const HttpRequest& r) { return r.path == "/api/auth/logout"; }, 0ms));
  expect_nothing_admitted(*shell, "forget", tmp.path(), 1);
}

// A window of talvo_open_window under an admitted label: its page goes to the foreign page,
// which then moves the window back to the panel host, held back by the server.
TEST_F(NavigationRace, OpenedWindowNavigation) {
  TempDir tmp("talvo-race-tmp");
  server().page("/app/orvanel",
                panel_page("tvInvokeAndReport('open', [['talvo_open_window', {url: "
                           "'https://app.talvo.example/app/w2', label: 'talvo-battle-race', "
                           "title: 'race'}]]);"));
  server().page("/app/w2", panel_page("location.href = '" + kForeign + "';"));
  server().handle("/app/slow", [&](const HttpRequest& req) {
    if (req.method != "GET") return HttpResponse{};
    return held_back(back_page());
  });
  server().page("/readback", readback_page());
  server().page("/foreign",
                flooding_page("opened", "setTimeout(() => { location.href = "
                                        "'https://app.talvo.example/app/slow'; }, 300);"));
  ShellProcess* shell = launch({.env = {{"TMPDIR", tmp.path().string()}}});
  ASSERT_TRUE(shell);
  ASSERT_TRUE(main_window(*shell));
  const auto open = server().wait_report("open", 40s);
  ASSERT_TRUE(open) << shell->stderr_text();
  ASSERT_EQ((*open)["results"][0]["ok"], true) << open->dump();
  const auto back = server().wait_report("back", 60s);
  ASSERT_TRUE(back) << shell->stderr_text();
  EXPECT_EQ((*back)["href"], "https://app.talvo.example/app/slow");
  // The main window and the opened one; a flood window would be a third.
  expect_nothing_admitted(*shell, "opened", tmp.path(), 2);
}

} // namespace
} // namespace talvo::test
