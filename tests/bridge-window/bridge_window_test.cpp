// The bridge script in the real shell's windows. Speech: pages post "talvo.tts.*" messages and
// fake `which` and `spd-say` programs first on PATH record what the shell started, so the
// whole road from a window message to the speech program's arguments is seen. Launcher guard:
// pages stray to the panel host's "/" and the server's request log shows where the windows went.
#include "pages/pages.hpp"
#include "tests/support/fd_lists.hpp"
#include "tests/support/files.hpp"
#include "tests/support/panel_server.hpp"
#include "tests/support/private_speechd.hpp"
#include "tests/support/shell_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <talvo/settings.hpp>
#include <thread>
#include <vector>

namespace talvo::test {
namespace {

using Args = std::vector<std::string>;

const std::string kPanelUrl(settings::kPanelUrl);
const std::string kPanelTarget = "/app/orvanel?standalone=1&sv=1.0.0.4";
const std::string kAppOrigin = "https://app.talvo.example";

// Page helpers for the speech protocol, on top of kReportScript:
//   tvPongs            every pong the page received: {at: ms since the helpers ran, origin}
//   tvPost(m)          posts m to the page's own window, where the bridge listens
//   tvSleep(ms), tvWaitPong(n, ms)
//   tvStep(name)       resolves once the test has moved the server's /step to `name`
constexpr std::string_view kHelpers = R"JS(
window.tvPongs = [];
window.tvT0 = performance.now();
window.addEventListener('message', (e) => {
  if (e.data && e.data.type === 'talvo.tts.pong')
    tvPongs.push({at: Math.round(performance.now() - tvT0), origin: e.origin});
});
window.tvPost = (m) => window.postMessage(m, '*');
window.tvSleep = (ms) => new Promise((r) => setTimeout(r, ms));
window.tvWaitPong = async (n, ms) => {
  const end = performance.now() + ms;
  while (tvPongs.length < n && performance.now() < end) await tvSleep(20);
  return tvPongs.length >= n;
};
window.tvStep = async (name) => {
  for (;;) {
    try {
      const r = await fetch('/step', {cache: 'no-store'});
      if ((await r.text()) === name) return;
    } catch (e) {}
    await tvSleep(100);
  }
};
)JS";

std::string page_with(std::string_view script) {
  return panel_page(std::string(kHelpers) + std::string(script));
}

// Fake programs that keep every call, one file per call named by the time it started, with the
// arguments separated by NUL bytes: any text, line breaks and quotes included, comes back
// exactly. The calls of a speech process that runs on while the next command starts cannot mix.
class Recorders {
public:
  enum class Which { Found, FoundSlowly, ExitsOne, Missing };
  // What spd-say does after recording itself: end at once; or, as against a speech-dispatcher
  // that accepts and never answers, hang in the cancel run, or hang while speaking.
  enum class SpdSay { Ends, CancelHangs, SpeechHangs };

  explicit Recorders(Which which = Which::Found, SpdSay spd_say = SpdSay::Ends) : which_(which) {
    for (const char* name : {"which", "spd-say"})
      std::filesystem::create_directories(calls_dir(name));
    const char* hang = spd_say == SpdSay::CancelHangs   ? "if [ \"$1\" = -C ]; then "
                       : spd_say == SpdSay::SpeechHangs ? "if [ \"$1\" != -C ]; then "
                                                        : nullptr;
    add_recorder("spd-say", "", 0,
                 hang ? std::string(hang) + "exec /bin/sleep " + kHangSeconds + "; fi\n" : "");
    switch (which) {
    case Which::Found:
      add_recorder("which", "", 0);
      break;
    case Which::FoundSlowly:
      add_recorder("which", "/bin/sleep 0.6\n", 0);
      break;
    case Which::ExitsOne:
      add_recorder("which", "", 1);
      break;
    case Which::Missing:
      // PATH is this folder alone, so the shell finds no `which`; run-in-hostns still needs
      // these to set up the host names.
      for (const char* tool : {"bash", "unshare", "dirname", "cat", "mkdir", "mount"}) {
        std::error_code ec;
        std::filesystem::create_symlink(std::filesystem::path("/usr/bin") / tool,
                                        fake_.dir() / tool, ec);
      }
      break;
    }
  }

  ShellOptions options(ShellOptions o = {}) const {
    o.fake_bin = fake_.dir();
    if (which_ == Which::Missing) o.env.emplace_back("PATH", fake_.dir().string());
    return o;
  }

  // The calls of `name` so far, oldest first.
  std::vector<Args> calls(std::string_view name) const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(calls_dir(name), ec))
      if (e.path().extension() != ".part") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<Args> out;
    for (const auto& f : files) {
      const std::string raw = read_text(f);
      Args args;
      std::size_t start = 0;
      for (std::size_t end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1)
        args.push_back(raw.substr(start, end - start));
      out.push_back(std::move(args));
    }
    return out;
  }

  // The speaking calls of spd-say (every call but the "-C" cancel runs).
  std::vector<Args> spoken() const {
    auto all = calls("spd-say");
    std::erase_if(all, [](const Args& a) { return a == Args{"-C"}; });
    return all;
  }
  std::size_t cancels() const {
    auto all = calls("spd-say");
    return std::count(all.begin(), all.end(), Args{"-C"});
  }

  // The speaking processes of spd-say that still run: a hanging one keeps its process id,
  // which names its call file, in the sleep it becomes.
  std::vector<int> live_speakers() const {
    std::vector<int> live;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(calls_dir("spd-say"), ec)) {
      const std::string name = e.path().filename().string();
      if (e.path().extension() == ".part" || read_text(e.path()) == std::string("-C\0", 3))
        continue;
      const int pid = std::stoi(name.substr(name.find('-') + 1));
      const auto cmdline = process_cmdline(pid);
      if (cmdline == Args{"/bin/sleep", kHangSeconds} && !is_zombie(pid)) live.push_back(pid);
    }
    return live;
  }

  // Waits until a speaking call has `text` as its last argument; gives that call.
  std::optional<Args> wait_spoken(const std::string& text,
                                  std::chrono::milliseconds timeout) const {
    std::optional<Args> found;
    wait_until(
        [&] {
          for (auto& a : spoken())
            if (!a.empty() && a.back() == text) found = a;
          return found.has_value();
        },
        timeout);
    return found;
  }

private:
  static constexpr const char* kHangSeconds = "600";

  static bool is_zombie(int pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
  }

  std::filesystem::path calls_dir(std::string_view name) const { return calls_root_.path() / name; }

  void add_recorder(std::string_view name, std::string_view before, int exit_code,
                    std::string_view after = "") {
    const std::string file = sh_quote(calls_dir(name).string()) + "/$(/bin/date +%s%N)-$$";
    fake_.add(name, std::string(before) + "f=" + file + "\nprintf '%s\\0' \"$@\" > \"$f.part\"\n" +
                        "/bin/mv \"$f.part\" \"$f\"\n" + std::string(after) + "exit " +
                        std::to_string(exit_code) + "\n");
  }

  Which which_;
  FakePrograms fake_;
  TempDir calls_root_{"talvo-bridge-calls"}; // off PATH, so no call file can pass for a program
};

// What the server's /step answers; pages wait on it with tvStep. The state is shared with the
// server's handler, which may still run while the fixture goes.
class Steps {
public:
  void install(PanelServer& server) {
    server.handle("/step", [state = state_](const HttpRequest&) {
      std::lock_guard lock(state->mu);
      return HttpResponse{.status = 200, .content_type = "text/plain", .body = state->step};
    });
  }
  void set(std::string step) {
    std::lock_guard lock(state_->mu);
    state_->step = std::move(step);
  }

private:
  struct State {
    std::mutex mu;
    std::string step;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::size_t get_count(const PanelServer& server, std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : server.requests())
    if (r.method == "GET" && r.path == path) ++n;
  return n;
}

class BridgeWindow : public ShellFixture {
protected:
  void SetUp() override {
    ShellFixture::SetUp();
    if (HasFatalFailure()) return;
    steps_.install(server());
  }

  // The shell with the recorders on PATH, its window up; nullptr (and a failure) otherwise.
  ShellProcess* start(const Recorders& rec, ShellOptions o = {}) {
    ShellProcess* shell = launch(rec.options(std::move(o)));
    if (shell && !main_window(*shell)) return nullptr;
    return shell;
  }

  // /bridge-copy.js: the shell's own bridge script, for a page to run a copy of it itself.
  void serve_bridge_copy() {
    server().handle("/bridge-copy.js", [](const HttpRequest&) {
      return HttpResponse{.status = 200,
                          .content_type = "text/javascript; charset=utf-8",
                          .body = std::string(pages::init_script())};
    });
  }

  Json report(std::string_view tag, ShellProcess& shell, std::chrono::milliseconds t = 40s) {
    auto r = server().wait_report(tag, t);
    if (!r) {
      ADD_FAILURE() << "no report '" << tag << "'; reports: " << Json(server().reports()).dump()
                    << "\nshell standard error:\n"
                    << shell.stderr_text();
      return Json::object();
    }
    return *r;
  }

  Steps steps_;
};

// ---------------------------------------------------------------------------------------------
// Ping and pong

class BridgeWindowPing : public BridgeWindow {};

// The fake `which` takes 0.6 s, so the probe is still out when the second ping comes.
TEST_F(BridgeWindowPing, AnsweredOnceTheProbeSettlesAndNotBefore) {
  Recorders rec(Recorders::Which::FoundSlowly);
  server().page("/app/orvanel", page_with(R"JS(
(async () => {
  tvPost({type: 'talvo.tts.ping'});
  await tvSleep(150);
  tvPost({type: 'talvo.tts.ping'});
  await tvWaitPong(1, 15000);
  await tvSleep(1500);
  const early = tvPongs.slice();
  tvPost({type: 'talvo.tts.ping'});
  tvPost({type: 'talvo.tts.ping'});
  await tvWaitPong(3, 5000);
  await tvSleep(1000);
  tvReport({tag: 'pongs', early, all: tvPongs});
})();
)JS"));
  ShellProcess* shell = start(rec);
  ASSERT_TRUE(shell);
  const Json r = report("pongs", *shell);
  ASSERT_EQ(r["early"].size(), 1u) << r.dump();
  EXPECT_GE(r["early"][0]["at"].get<int>(), 500) << "answered before the probe could settle";
  ASSERT_EQ(r["all"].size(), 3u) << r.dump();
  for (const auto& p : r["all"]) {
    EXPECT_EQ(p["origin"], kAppOrigin);
  }
  // One probe for the document, asking for the speech program by name.
  EXPECT_EQ(rec.calls("which"), std::vector<Args>{{"spd-say"}});
  EXPECT_TRUE(rec.calls("spd-say").empty());
}

struct NoBackendRow {
  const char* name;
  Recorders::Which which;
  std::size_t which_calls; // the bridge's probe, then the direct tts_speak's own probe
};

void PrintTo(const NoBackendRow& row, std::ostream* os) {
  *os << row.name;
}

class BridgeWindowNoBackend : public BridgeWindow,
                              public testing::WithParamInterface<NoBackendRow> {};

TEST_P(BridgeWindowNoBackend, NoPongNoSpeech) {
  Recorders rec(GetParam().which);
  server().page("/app/orvanel", page_with(R"JS(
(async () => {
  tvPost({type: 'talvo.tts.ping'});
  await tvSleep(1500);
  tvPost({type: 'talvo.tts.ping'});
  tvPost({type: 'talvo.tts.speak', text: 'never heard'});
  await tvSleep(2000);
  const available = await tvInvoke('tts_available', {});
  const speak = await tvInvoke('tts_speak', {text: 'direct'});
  tvReport({tag: 'done', pongs: tvPongs, available, speak});
})();
)JS"));
  ShellProcess* shell = start(rec);
  ASSERT_TRUE(shell);
  const Json r = report("done", *shell);
  EXPECT_TRUE(r["pongs"].empty()) << r.dump();
  EXPECT_EQ(r["available"]["value"], false) << r.dump();
  EXPECT_EQ(r["speak"]["error"], "no tts backend") << r.dump();
  EXPECT_EQ(rec.calls("which").size(), GetParam().which_calls);
  EXPECT_TRUE(rec.calls("spd-say").empty());
}

INSTANTIATE_TEST_SUITE_P(
    , BridgeWindowNoBackend,
    testing::Values(NoBackendRow{"WhichExitsOne", Recorders::Which::ExitsOne, 2},
                    NoBackendRow{"NoWhichOnPath", Recorders::Which::Missing, 0}),
    [](const testing::TestParamInfo<NoBackendRow>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Speak: the bridge's cut, trim, rate and language rules, then the shell's, as spd-say sees them

class BridgeWindowSpeak : public BridgeWindow {};

TEST_F(BridgeWindowSpeak, ForwardsTheCutTextWithRateAndLanguage) {
  const std::string grin = "\xF0\x9F\x98\x80"; // U+1F600, two UTF-16 code units
  std::string persian;
  for (int i = 0; i < 400; ++i)
    persian += "\xD8\xB3"; // 400 letters, 800 bytes
  const std::string tricky = "it's \"q\" \\ $(x) `y` ; rm -rf /\nline two";
  struct Row {
    Json message;
    std::optional<Args> spoken; // none: the bridge drops the request
  };
  auto speak = [](Json m) {
    m["type"] = "talvo.tts.speak";
    return m;
  };
  auto fa = [](std::string text) { return Args{"-r", "0", "-l", "fa", "--", std::move(text)}; };
  const std::vector<Row> rows = {
      {speak({{"text", std::string(450, 'a')}}), fa(std::string(400, 'a'))},
      // The cut comes before the trim.
      {speak({{"text", std::string(10, ' ') + std::string(400, 'b')}}), fa(std::string(390, 'b'))},
      {speak({{"text", "hello there"}, {"rate", 1.5}, {"lang", "en_US"}}),
       Args{"-r", "50", "-l", "en", "--", "hello there"}},
      // The cut splits the pair: its lone half is dropped, the rest is heard.
      {speak({{"text", std::string(399, 'c') + grin + "z"}}), fa(std::string(399, 'c'))},
      // The pair ends at the cut: kept whole.
      {speak({{"text", std::string(398, 'd') + grin + "z"}}), fa(std::string(398, 'd') + grin)},
      {speak({{"text", persian}, {"lang", "fa-IR"}}), fa(persian)},
      // Out of the bridge's range: 1.0. In range, the shell's own bounds apply.
      {speak({{"text", "rate too high"}, {"rate", 2.5}, {"lang", ""}}),
       Args{"-r", "0", "-l", "", "--", "rate too high"}},
      {speak({{"text", "rate tiny"}, {"rate", 0.05}, {"lang", "de-AT"}}),
       Args{"-r", "-90", "-l", "de", "--", "rate tiny"}},
      {speak({{"text", "rate two"}, {"rate", 2}, {"lang", "ru"}}),
       Args{"-r", "100", "-l", "ru", "--", "rate two"}},
      {speak({{"text", "-dash first"}, {"lang", 7}}), fa("-dash first")},
      {speak({{"text", tricky}, {"rate", "1.5"}}), fa(tricky)},
      {speak({{"text", " \t\n  "}}), std::nullopt},
      {speak({{"text", 42}}), std::nullopt},
      {speak(Json::object()), std::nullopt},
  };
  Json messages = Json::array();
  std::vector<Args> expected;
  for (const auto& row : rows) {
    messages.push_back(row.message);
    if (row.spoken) expected.push_back(*row.spoken);
  }

  Recorders rec;
  // A stop before any probe does nothing; the one after the speeches cancels once.
  server().page("/app/orvanel", page_with(R"JS(
(async () => {
  tvPost({type: 'talvo.tts.stop'});
  tvPost({type: 'talvo.tts.ping'});
  if (!await tvWaitPong(1, 15000)) { tvReport({tag: 'sent', pong: false}); return; }
  for (const m of )JS" + messages.dump(-1, ' ', true) +
                                          R"JS() { tvPost(m); await tvSleep(150); }
  await tvSleep(500);
  tvPost({type: 'talvo.tts.stop'});
  await tvSleep(500);
  tvReport({tag: 'sent', pong: true});
})();
)JS"));
  ShellProcess* shell = start(rec);
  ASSERT_TRUE(shell);
  ASSERT_EQ(report("sent", *shell)["pong"], true);
  std::vector<Args> spoken;
  wait_until(
      [&] {
        spoken = rec.spoken();
        return spoken.size() >= expected.size();
      },
      20s);
  std::this_thread::sleep_for(1s); // room for a stray late call
  spoken = rec.spoken();
  // Speech processes are not waited for, so their order is not the messages' order.
  std::sort(spoken.begin(), spoken.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(spoken, expected);
  EXPECT_EQ(rec.cancels(), expected.size() + 1);
}

// A speak with no ping before it starts the probe itself and is spoken once it settles.
TEST_F(BridgeWindowSpeak, SpeakBeforeAnyPingRunsTheProbe) {
  Recorders rec;
  server().page("/app/orvanel", page_with(R"JS(
(async () => {
  tvPost({type: 'talvo.tts.speak', text: 'first words', lang: 'en-GB'});
  await tvSleep(1500);
  tvReport({tag: 'sent', pongs: tvPongs});
})();
)JS"));
  ShellProcess* shell = start(rec);
  ASSERT_TRUE(shell);
  EXPECT_TRUE(report("sent", *shell)["pongs"].empty());
  const auto call = rec.wait_spoken("first words", 20s);
  ASSERT_TRUE(call) << "the speak request was dropped";
  EXPECT_EQ(*call, (Args{"-r", "0", "-l", "en", "--", "first words"}));
  EXPECT_EQ(rec.calls("which").size(), 2u); // the bridge's probe, then tts_speak's own
  EXPECT_EQ(rec.cancels(), 1u);
}

// A cancel run that never ends holds no page call of any window: the app plugin's version,
// asked every 50 ms while ten stops wait, answers at once, and the stops join the one cancel
// run under way instead of each starting its own.
TEST_F(BridgeWindowSpeak, HangingCancelRunHoldsNoOtherCall) {
  Recorders rec(Recorders::Which::Found, Recorders::SpdSay::CancelHangs);
  server().page("/app/orvanel", page_with(R"JS(
(async () => {
  let done = false, longest = 0, versions = 0, failed = 0;
  const asker = (async () => {
    while (!done) {
      const t = performance.now();
      const v = await tvInvoke('plugin:app|version', {});
      longest = Math.max(longest, performance.now() - t);
      if (v.ok) ++versions; else ++failed;
      await tvSleep(50);
    }
  })();
  const t0 = performance.now();
  const stops = await Promise.all(Array.from({length: 10}, () => tvInvoke('tts_stop', {})));
  const total = Math.round(performance.now() - t0);
  await tvSleep(300);
  done = true;
  await asker;
  tvReport({tag: 'stops', total, longest: Math.round(longest), versions, failed, stops});
})();
)JS"));
  ShellProcess* shell = start(rec);
  ASSERT_TRUE(shell);
  const Json r = report("stops", *shell, 60s);
  std::printf("ten stops behind a hanging cancel run took %d ms; plugin:app|version waited "
              "%d ms at most (%d answers)\n",
              r.value("total", -1), r.value("longest", -1), r.value("versions", -1));
  RecordProperty("stops_ms", std::to_string(r.value("total", -1)));
  RecordProperty("version_longest_ms", std::to_string(r.value("longest", -1)));
  ASSERT_EQ(r["stops"].size(), 10u) << r.dump();
  for (const auto& stop : r["stops"]) {
    EXPECT_EQ(stop["value"], nullptr) << r.dump();
  }
  EXPECT_LT(r["total"].get<int>(), 5000);
  EXPECT_LT(r["longest"].get<int>(), 1000);
  EXPECT_GT(r["versions"].get<int>(), 10);
  EXPECT_EQ(r["failed"], 0);
  EXPECT_EQ(rec.cancels(), 1u);
}

// Speeches that never end, as against a speech service that never answers: each new speech
// ends the one before it, so no speaking process or thread of the shell piles up.
TEST_F(BridgeWindowSpeak, EndlessSpeechesDoNotPileUp) {
  Recorders rec(Recorders::Which::Found, Recorders::SpdSay::SpeechHangs);
  server().page("/app/orvanel", page_with(R"JS(
(async () => {
  tvReport({tag: 'first', r: await tvInvoke('tts_speak', {text: 'speech 0'})});
  await tvStep('go');
  const failures = [];
  for (let i = 1; i <= 100; ++i) {
    const r = await tvInvoke('tts_speak', {text: 'speech ' + i});
    if (!r.ok) failures.push(r);
  }
  tvReport({tag: 'spoken', failures});
})();
)JS"));
  ShellProcess* shell = start(rec);
  ASSERT_TRUE(shell);
  auto threads = [&] {
    const std::string status = read_text("/proc/" + std::to_string(shell->pid()) + "/status");
    const auto at = status.find("Threads:");
    return at == std::string::npos ? -1 : std::stoi(status.substr(at + 8));
  };
  EXPECT_EQ(report("first", *shell)["r"]["ok"], true);
  ASSERT_TRUE(rec.wait_spoken("speech 0", 20s));
  std::this_thread::sleep_for(500ms);
  const int threads_before = threads();
  steps_.set("go");
  const Json r = report("spoken", *shell, 90s);
  EXPECT_TRUE(r["failures"].empty()) << r.dump();
  ASSERT_TRUE(rec.wait_spoken("speech 100", 20s));
  std::this_thread::sleep_for(500ms);
  const auto live = rec.live_speakers();
  const int threads_after = threads();
  std::printf("after 101 endless speeches: %zu speaking processes live, the shell's threads "
              "went from %d to %d\n",
              live.size(), threads_before, threads_after);
  RecordProperty("live_speakers", std::to_string(live.size()));
  RecordProperty("threads_after", std::to_string(threads_after));
  EXPECT_EQ(rec.spoken().size(), 101u);
  EXPECT_EQ(live.size(), 1u);
  EXPECT_LE(threads_after, threads_before + 5);
}

// A program that the shell starts gets its three standard streams and nothing else: none of
// the shell's pipes, files or connections. Both fakes list what they were started with.
TEST_F(BridgeWindowSpeak, SpeechProgramsGetOnlyTheStandardStreams) {
  FakePrograms fake;
  for (const char* name : {"which", "spd-say"})
    std::filesystem::create_symlink(TALVO_TEST_FD_LISTER, fake.dir() / name);
  TempDir lists("talvo-fd-lists");
  server().page("/app/orvanel", page_with(R"JS(
(async () => {
  const speak = await tvInvoke('tts_speak', {text: 'hello'});
  const stop = await tvInvoke('tts_stop', {});
  tvReport({tag: 'done', speak, stop});
})();
)JS"));
  ShellProcess* shell =
      launch({.fake_bin = fake.dir(), .env = {{"TALVO_FD_LIST_DIR", lists.path().string()}}});
  ASSERT_TRUE(shell);
  ASSERT_TRUE(main_window(*shell));
  const Json r = report("done", *shell);
  EXPECT_EQ(r["speak"]["ok"], true) << r.dump();
  EXPECT_EQ(r["stop"]["ok"], true) << r.dump();
  // which twice; spd-say for the cancel run, the speech and the stop's cancel run.
  std::vector<FdList> found;
  wait_until(
      [&] {
        found = fd_lists(lists.path());
        return found.size() >= 5;
      },
      20s);
  EXPECT_EQ(found.size(), 5u);
  for (const auto& list : found) {
    std::printf("%s:\n%s", list.name.c_str(), list.text.c_str());
    EXPECT_EQ(list.fds, (std::vector<int>{0, 1, 2})) << list.name << ":\n" << list.text;
  }
}

// ---------------------------------------------------------------------------------------------
// Origins: a frame's window.parent.postMessage reaches the bridge with the frame's origin

class BridgeWindowOrigin : public BridgeWindow {};

TEST_F(BridgeWindowOrigin, ForeignFrameIgnoredSubdomainFrameAccepted) {
  Recorders rec;
  server().page("/app/orvanel", page_with(R"JS(
(async () => {
  const f = document.createElement('iframe');
  f.src = 'https://other.example/frame/foreign';
  document.body.appendChild(f);
  await tvStep('sub');
  const g = document.createElement('iframe');
  g.src = 'https://x.talvo.example/frame/sub';
  document.body.appendChild(g);
})();
)JS"));
  server().page("/frame/foreign", panel_page(R"JS(
window.addEventListener('message', (e) => {
  if (e.data && e.data.type === 'talvo.tts.pong') tvReport({tag: 'foreign-pong'});
});
(async () => {
  window.parent.postMessage({type: 'talvo.tts.ping'}, '*');
  await new Promise((r) => setTimeout(r, 1500));
  window.parent.postMessage({type: 'talvo.tts.speak', text: 'from foreign'}, '*');
  tvReport({tag: 'foreign-sent', origin: location.origin});
})();
)JS"));
  server().page("/frame/sub", panel_page(R"JS(
window.addEventListener('message', (e) => {
  if (!e.data || e.data.type !== 'talvo.tts.pong') return;
  tvReport({tag: 'sub-pong', origin: e.origin});
  window.parent.postMessage({type: 'talvo.tts.speak', text: 'from sub', lang: 'en'}, '*');
});
window.parent.postMessage({type: 'talvo.tts.ping'}, '*');
)JS"));
  ShellProcess* shell = start(rec);
  ASSERT_TRUE(shell);
  EXPECT_EQ(report("foreign-sent", *shell)["origin"], "https://other.example");
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(rec.calls("which").empty()) << "a foreign ping started the probe";
  EXPECT_TRUE(rec.calls("spd-say").empty());

  steps_.set("sub");
  // The pong goes back to the frame that asked, from the top window's origin.
  EXPECT_EQ(report("sub-pong", *shell)["origin"], kAppOrigin);
  const auto call = rec.wait_spoken("from sub", 20s);
  ASSERT_TRUE(call);
  EXPECT_EQ(*call, (Args{"-r", "0", "-l", "en", "--", "from sub"}));
  EXPECT_FALSE(server().wait_report("foreign-pong", 0ms));
  EXPECT_FALSE(rec.wait_spoken("from foreign", 0ms));
}

// ---------------------------------------------------------------------------------------------
// Windows by label: the permission tables decide whether the bridge's commands pass

class BridgeWindowLabels : public BridgeWindow {};

TEST_F(BridgeWindowLabels, GameWindowRefusedBattleWindowSpeaks) {
  Recorders rec;
  server().page("/app/orvanel", page_with(R"JS(
(async () => {
  tvReport({tag: 'open-game',
            r: await tvInvoke('talvo_open_window',
                              {url: 'https://app.talvo.example/app/orvanel/game'})});
  await tvStep('battle');
  tvReport({tag: 'open-battle',
            r: await tvInvoke('talvo_open_window',
                              {url: 'https://app.talvo.example/app/orvanel/battle',
                               label: 'talvo-battle-1'})});
})();
)JS"));
  server().page("/app/orvanel/game", page_with(R"JS(
(async () => {
  tvPost({type: 'talvo.tts.ping'});
  await tvSleep(2500);
  tvPost({type: 'talvo.tts.ping'});
  tvPost({type: 'talvo.tts.speak', text: 'from game'});
  await tvSleep(1000);
  tvReport({tag: 'game', pongs: tvPongs, direct: await tvInvoke('tts_available', {}),
            desktop: window.__TALVO_DESKTOP__ === true});
})();
)JS"));
  server().page("/app/orvanel/battle", page_with(R"JS(
(async () => {
  tvPost({type: 'talvo.tts.ping'});
  if (await tvWaitPong(1, 15000))
    tvPost({type: 'talvo.tts.speak', text: 'from battle', rate: 1.5});
  await tvSleep(1500);
  tvReport({tag: 'battle', pongs: tvPongs});
})();
)JS"));
  ShellProcess* shell = start(rec);
  ASSERT_TRUE(shell);
  EXPECT_EQ(report("open-game", *shell)["r"]["ok"], true);
  const Json game = report("game", *shell);
  EXPECT_TRUE(game["desktop"]) << "the bridge is not in the opened window";
  EXPECT_TRUE(game["pongs"].empty()) << game.dump();
  EXPECT_EQ(game["direct"]["ok"], false) << game.dump();
  // Refused before any command ran.
  EXPECT_TRUE(rec.calls("which").empty());
  EXPECT_TRUE(rec.calls("spd-say").empty());

  steps_.set("battle");
  EXPECT_EQ(report("open-battle", *shell)["r"]["ok"], true);
  EXPECT_EQ(report("battle", *shell)["pongs"].size(), 1u);
  const auto call = rec.wait_spoken("from battle", 20s);
  ASSERT_TRUE(call);
  EXPECT_EQ(*call, (Args{"-r", "50", "-l", "fa", "--", "from battle"}));
  EXPECT_FALSE(rec.wait_spoken("from game", 0ms));
}

// ---------------------------------------------------------------------------------------------
// Install flags: set before the page's first script; a second copy of the script in the same
// document (served here and loaded by the page) adds no second listener

class BridgeWindowInstall : public BridgeWindow {};

TEST_F(BridgeWindowInstall, FlagsBeforePageScriptsAndSecondCopyAnswersOnce) {
  Recorders rec;
  serve_bridge_copy();
  std::string html = R"(<!doctype html>
<html><head><meta charset="utf-8"><script>
window.tvSeen = {installed: window.__TALVO_DESKTOP_BRIDGE_INSTALLED__,
                 desktop: window.__TALVO_DESKTOP__, guard: window.__TV_SCOPE_GUARD__,
                 target: typeof window.__tvScopeTarget};
</script><script>)";
  html += kReportScript;
  html += kHelpers;
  html += R"(</script>
<script src="/bridge-copy.js" onload="window.tvCopyLoaded = true"></script></head>
<body><script>
(async () => {
  tvPost({type: 'talvo.tts.ping'});
  await tvWaitPong(1, 15000);
  await tvSleep(1500);
  tvReport({tag: 'install', seen: tvSeen, copyLoaded: window.tvCopyLoaded === true,
            pongs: tvPongs});
})();
</script></body></html>
)";
  server().page("/app/orvanel", html);
  ShellProcess* shell = start(rec);
  ASSERT_TRUE(shell);
  const Json r = report("install", *shell);
  EXPECT_EQ(r["seen"]["installed"], true) << r.dump();
  EXPECT_EQ(r["seen"]["desktop"], true);
  EXPECT_EQ(r["seen"]["guard"], true);
  EXPECT_EQ(r["seen"]["target"], "function");
  EXPECT_EQ(r["copyLoaded"], true);
  EXPECT_EQ(r["pongs"].size(), 1u) << r.dump();
  EXPECT_FALSE(server().wait_report("page-error", 0ms));
}

// ---------------------------------------------------------------------------------------------
// Launcher guard

constexpr std::string_view kLauncherScript = R"JS(
setTimeout(() => tvReport({tag: 'launcher-stayed', n: N, top: window.top === window,
                           href: location.href, target: typeof window.__tvScopeTarget}), 1000);
)JS";

class BridgeWindowGuard : public BridgeWindow {
protected:
  // "/" answers the launcher, numbered by its requests; `extra` runs in it too.
  void serve_launcher(std::string extra = "") {
    server().handle("/", [loads = launcher_loads_, extra](const HttpRequest&) {
      const int n = ++*loads;
      std::string script = "const N = " + std::to_string(n) + ";\n" + std::string(kLauncherScript);
      return HttpResponse{.body = panel_page(script + extra, "#808080")};
    });
  }
  std::vector<Json> reports_tagged(std::string_view tag) {
    auto all = server().reports();
    std::erase_if(all, [&](const Json& r) { return r.value("tag", "") != tag; });
    return all;
  }

  // Loads counted by the server's handlers, which may outlive the fixture's members.
  std::shared_ptr<std::atomic<int>> launcher_loads_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> panel_loads_ = std::make_shared<std::atomic<int>>(0);
};

// The page strays to "/" at each of its first four loads; the guard brings it back three times,
// then leaves it on the launcher. 16 s later the launcher goes to "/" once more: the count has
// run out, so it is brought back again.
TEST_F(BridgeWindowGuard, MainWindowReturnsThreeTimesThenStays) {
  const std::string start_address = "https://app.talvo.example/app/orvanel?from=arg";
  server().handle("/app/orvanel", [loads = panel_loads_](const HttpRequest&) {
    const int n = ++*loads;
    std::string script =
        "tvReport({tag: 'panel', n: " + std::to_string(n) + ", href: location.href});\n";
    if (n <= 4) script += "setTimeout(() => { location.href = '/'; }, 300);\n";
    return HttpResponse{.body = panel_page(script)};
  });
  serve_launcher("if (N === 4) setTimeout(() => { location.href = '/'; }, 16000);\n");
  Recorders rec;
  ShellProcess* shell = start(rec, {.args = {start_address}});
  ASSERT_TRUE(shell);

  const Json stayed = report("launcher-stayed", *shell);
  EXPECT_EQ(stayed["n"], 4) << "stayed on the wrong stray";
  EXPECT_EQ(get_count(server(), "/app/orvanel"), 4u);
  EXPECT_EQ(get_count(server(), "/"), 4u);
  for (const auto& r : server().requests()) {
    if (r.path == "/app/orvanel") {
      EXPECT_EQ(r.target, "/app/orvanel?from=arg");
    }
  }
  for (const auto& r : reports_tagged("panel")) {
    EXPECT_EQ(r["href"], start_address);
  }

  ASSERT_TRUE(server().wait_report(
      [](const Json& r) { return r.value("tag", "") == "panel" && r.value("n", 0) == 5; }, 30s))
      << "not brought back after the window of 15 s";
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(get_count(server(), "/app/orvanel"), 5u);
  EXPECT_EQ(get_count(server(), "/"), 5u);
  EXPECT_EQ(reports_tagged("launcher-stayed").size(), 1u);
}

// A bounce record that is no JSON sends the guard to the address counter; a start page that
// drops its query on the way to "/" loses that counter each time. The record is made anew, so
// the count works again and the window stays after three returns.
TEST_F(BridgeWindowGuard, BrokenRecordStillStopsTheBounce) {
  server().handle("/app/orvanel", [loads = panel_loads_](const HttpRequest& req) {
    const int n = ++*loads;
    std::string script = "tvReport({tag: 'panel', n: " + std::to_string(n) +
                         ", target: " + Json(req.target).dump() + "});\n";
    if (n == 1) script += "sessionStorage.setItem('talvo.scope.bounce', '{not json');\n";
    script += "setTimeout(() => { location.href = '/'; }, 200);\n";
    return HttpResponse{.body = panel_page(script)};
  });
  serve_launcher();
  Recorders rec;
  ShellProcess* shell = start(rec);
  ASSERT_TRUE(shell);
  const auto stayed = server().wait_report("launcher-stayed", 12s);
  std::this_thread::sleep_for(1500ms);
  const std::size_t returns = get_count(server(), "/app/orvanel") - 1;
  std::printf("%zu returns to the panel; the launcher %s\n", returns,
              stayed ? "kept the window" : "never kept the window");
  RecordProperty("returns", std::to_string(returns));
  ASSERT_TRUE(stayed) << returns << " returns and no end";
  EXPECT_EQ(returns, 3u);
  EXPECT_EQ(get_count(server(), "/"), 4u);
  // The first return went by the address counter, the others by the new record.
  const auto panels = reports_tagged("panel");
  ASSERT_GE(panels.size(), 2u);
  EXPECT_EQ(panels[1]["target"], kPanelTarget + "&tvb=1");
}

// A window of talvo_open_window goes back to the panel start address, not to its own address.
TEST_F(BridgeWindowGuard, OpenedWindowGoesToThePanelStartAddress) {
  server().handle("/app/orvanel", [](const HttpRequest& req) {
    std::string script = "tvReport({tag: 'panel', href: location.href, start: __TV_PANEL_URL});\n";
    if (req.target.find("main=1") != std::string::npos)
      script += "tvInvoke('talvo_open_window', {url: "
                "'https://app.talvo.example/app/orvanel/side?w=1', label: 'talvo-battle-7'})"
                ".then((r) => tvReport({tag: 'opened', r}));\n";
    return HttpResponse{.body = panel_page(script)};
  });
  server().handle("/app/orvanel/side", [loads = panel_loads_](const HttpRequest&) {
    const int n = ++*loads;
    std::string script = "tvReport({tag: 'side', start: __TV_PANEL_URL});\n";
    if (n == 1) script += "setTimeout(() => { location.href = '/'; }, 300);\n";
    return HttpResponse{.body = panel_page(script)};
  });
  serve_launcher();
  Recorders rec;
  ShellProcess* shell = start(rec, {.args = {"https://app.talvo.example/app/orvanel?main=1"}});
  ASSERT_TRUE(shell);
  EXPECT_EQ(report("opened", *shell)["r"]["ok"], true);
  EXPECT_EQ(report("side", *shell)["start"], kPanelUrl);
  ASSERT_TRUE(server().wait_request(
      [](const HttpRequest& r) { return r.path == "/" && r.method == "GET"; }, 20s));
  const auto back = server().wait_report(
      [](const Json& r) {
        return r.value("tag", "") == "panel" && r.value("href", "") == kPanelUrl;
      },
      20s);
  ASSERT_TRUE(back) << Json(server().reports()).dump();
  EXPECT_EQ((*back)["start"], kPanelUrl);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(get_count(server(), "/app/orvanel/side"), 1u);
  EXPECT_TRUE(reports_tagged("launcher-stayed").empty());
  std::size_t panel_returns = 0;
  for (const auto& r : server().requests())
    if (r.method == "GET" && r.target == kPanelTarget) ++panel_returns;
  EXPECT_EQ(panel_returns, 1u);
}

// The guard judges the top frame only: a frame inside the panel may show the launcher. The
// shell puts the script into top frames alone, so the frame also runs a copy of it itself, as
// a shell that reached every frame would: the copy sets its function and leaves the frame.
TEST_F(BridgeWindowGuard, FrameOnTheLauncherStaysPut) {
  server().page("/app/orvanel", panel_page(R"JS(
const f = document.createElement('iframe');
f.src = '/';
document.body.appendChild(f);
tvReport({tag: 'panel'});
)JS"));
  serve_bridge_copy();
  serve_launcher("window.__TV_PANEL_URL = '" + kPanelUrl + R"JS(';
const copy = document.createElement('script');
copy.src = '/bridge-copy.js';
document.head.appendChild(copy);
)JS");
  Recorders rec;
  ShellProcess* shell = start(rec);
  ASSERT_TRUE(shell);
  const Json stayed = report("launcher-stayed", *shell);
  EXPECT_EQ(stayed["top"], false);
  EXPECT_EQ(stayed["href"], kAppOrigin + "/");
  EXPECT_EQ(stayed["target"], "function") << "the copy did not run in the frame";
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(get_count(server(), "/app/orvanel"), 1u);
  EXPECT_EQ(get_count(server(), "/"), 1u);
}

// ---------------------------------------------------------------------------------------------
// The whole road with Debian's real `which` and spd-say: page messages through the bridge and
// the shell's own speech command to a private speech-dispatcher, whose module writes down what
// it was asked to speak.

class BridgeWindowRealSpeech : public BridgeWindow {};

TEST_F(BridgeWindowRealSpeech, SpdSayTakesTheShellsArguments) {
  auto speechd = PrivateSpeechd::start();
  ASSERT_TRUE(speechd) << speechd.error();
  server().page("/app/orvanel", page_with(R"JS(
(async () => {
  tvPost({type: 'talvo.tts.ping'});
  if (!await tvWaitPong(1, 15000)) { tvReport({tag: 'pong', ok: false}); return; }
  tvReport({tag: 'pong', ok: true});
  tvPost({type: 'talvo.tts.speak', text: '-hello', lang: 'en-US', rate: 1.5});
  await tvStep('direct');
  tvReport({tag: 'direct', r: await tvInvoke('tts_speak', {text: '--help', lang: 'fa_IR'})});
  await tvStep('stop');
  tvReport({tag: 'stop', r: await tvInvoke('tts_stop', {})});
})();
)JS"));
  // spd-say ends with exit code 1 under a LANG whose locale is not installed, and a build
  // machine may have none but C.
  ShellProcess* shell =
      launch({.lang = "C.UTF-8", .env = {{"SPEECHD_ADDRESS", (*speechd)->address()}}});
  ASSERT_TRUE(shell);
  ASSERT_TRUE(main_window(*shell));
  ASSERT_EQ(report("pong", *shell)["ok"], true) << "no speech found: " << shell->stderr_text();
  EXPECT_TRUE((*speechd)->heard("en|50.00|-hello", 20s)) << (*speechd)->transcript();
  steps_.set("direct");
  const Json direct = report("direct", *shell);
  EXPECT_EQ(direct["r"]["value"], nullptr) << direct.dump();
  EXPECT_TRUE((*speechd)->heard("fa|0.00|--help", 20s)) << (*speechd)->transcript();
  // Once it is heard, so that the cancel run cannot take it away first.
  steps_.set("stop");
  const Json stop = report("stop", *shell);
  EXPECT_EQ(stop["r"]["value"], nullptr) << stop.dump();
}

} // namespace
} // namespace talvo::test
