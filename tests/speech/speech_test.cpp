// The speech commands against fake "which" and "spd-say" programs first on PATH, which log
// each start with its arguments; and once against the real spd-say where it can speak.

#include "platform/process/process.hpp"
#include "src/main/speech.hpp"
#include "tests/support/env.hpp"
#include "tests/support/files.hpp"
#include "tests/support/private_speechd.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using talvo::app::Outcome;
using talvo::app::speech_backend;
using talvo::app::tts_available;
using talvo::test::sh_quote;
using namespace std::chrono_literals;

namespace {

// The queued commands as a page call sees them: queued, then their answer awaited.
Outcome await(std::future<Outcome> answer) {
  if (answer.wait_for(30s) != std::future_status::ready) return std::unexpected("no answer");
  return answer.get();
}
std::future<Outcome> queue_speak(std::string text, std::optional<std::string> lang,
                                 std::optional<float> rate) {
  auto p = std::make_shared<std::promise<Outcome>>();
  talvo::app::tts_speak(std::move(text), std::move(lang), rate,
                        [p](Outcome r) { p->set_value(std::move(r)); });
  return p->get_future();
}
std::future<Outcome> queue_stop() {
  auto p = std::make_shared<std::promise<Outcome>>();
  talvo::app::tts_stop([p](Outcome r) { p->set_value(std::move(r)); });
  return p->get_future();
}
Outcome tts_speak(std::string text, std::optional<std::string> lang, std::optional<float> rate) {
  return await(queue_speak(std::move(text), std::move(lang), rate));
}
Outcome tts_stop() {
  return await(queue_stop());
}

// Fake "which" and "spd-say" in a folder that is the whole PATH of this test process while the
// object lives; every start goes to the folder's one start log.
class SpeechPrograms {
public:
  // which: like the real one, 0 when the named program is in the folder and executable;
  // `always` makes it say yes regardless.
  void add_which(bool always = false) {
    programs_.add_logged("which", always ? "exit 0"
                                         : "if [ -x " + sh_quote(dir()) +
                                               "/\"$1\" ]; then exit 0; else exit 1; fi");
  }
  void add_spd_say(bool executable = true) {
    programs_.add_logged("spd-say", "", executable ? Exec::Yes : Exec::No);
  }
  // An spd-say whose cancel run never answers (as against a dispatcher that accepts and then
  // says nothing); it writes its process id first, and the sleep takes over that id.
  void add_hanging_spd_say() {
    programs_.add_logged("spd-say", "if [ \"$1\" = -C ]; then echo $$ > " +
                                        sh_quote(dir() + "/hung.pid") + "; exec /bin/sleep 10; fi");
  }
  // An spd-say whose speech never ends (the service took the text and never answers); each
  // speaking process adds its id to a list.
  void add_endless_speech() {
    programs_.add_logged("spd-say", "if [ \"$1\" != -C ]; then echo $$ >> " +
                                        sh_quote(dir() + "/speakers") + "; exec /bin/sleep 30; fi");
  }
  std::vector<int> speakers(std::size_t n) const {
    std::vector<int> pids;
    talvo::test::wait_until(
        [&] {
          std::ifstream in(programs_.dir() / "speakers");
          pids.clear();
          for (int pid; in >> pid;)
            pids.push_back(pid);
          return pids.size() >= n;
        },
        10s);
    return pids;
  }
  int hung_pid() const {
    std::ifstream in(programs_.dir() / "hung.pid");
    int pid = 0;
    in >> pid;
    return pid;
  }
  void remove(const std::string& name) { programs_.remove(name); }

  // One entry per start: the program name and its arguments, each in brackets.
  std::vector<std::string> calls() const { return programs_.start_log(); }
  // The speaking process is not waited for: wait until `n` starts are logged.
  std::vector<std::string> wait_calls(std::size_t n) const {
    return programs_.wait_start_log(n, 10s);
  }
  void clear_log() { programs_.clear_start_log(); }

private:
  using Exec = talvo::test::FakePrograms::Exec;
  std::string dir() const { return programs_.dir().string(); }

  talvo::test::FakePrograms programs_;
  talvo::test::ScopedEnv path_{"PATH", programs_.dir().string()};
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

} // namespace

TEST(SpeechCommands, SpeakArgumentsFollowRateLangAndTextRules) {
  SpeechPrograms fake;
  fake.add_which();
  fake.add_spd_say();
  const std::string fa400 = repeat("س", 400);
  struct Row {
    std::string text;
    std::optional<std::string> lang;
    std::optional<float> rate;
    std::string spoken; // the speech start's arguments
  };
  const std::vector<Row> rows = {
      {"hi", std::nullopt, std::nullopt, "[-r] [0] [--] [hi]"},
      {"hi", std::nullopt, 1.0f, "[-r] [0] [--] [hi]"},
      {"hi", std::nullopt, 1.5f, "[-r] [50] [--] [hi]"},
      {"hi", std::nullopt, 1.125f, "[-r] [13] [--] [hi]"},
      {"hi", std::nullopt, 0.875f, "[-r] [-13] [--] [hi]"},
      {"hi", std::nullopt, 0.1f, "[-r] [-90] [--] [hi]"},
      {"hi", std::nullopt, 0.0f, "[-r] [-90] [--] [hi]"},
      {"hi", std::nullopt, -3.0f, "[-r] [-90] [--] [hi]"},
      {"hi", std::nullopt, 2.0f, "[-r] [100] [--] [hi]"},
      {"hi", std::nullopt, static_cast<float>(2), "[-r] [100] [--] [hi]"},
      {"hi", std::nullopt, 3.0e38f, "[-r] [100] [--] [hi]"},
      {"hi", std::nullopt, std::numeric_limits<float>::infinity(), "[-r] [100] [--] [hi]"},
      {"hi", "fa-IR", std::nullopt, "[-r] [0] [-l] [fa] [--] [hi]"},
      {"hi", "en_US", std::nullopt, "[-r] [0] [-l] [en] [--] [hi]"},
      {"hi", "fa", std::nullopt, "[-r] [0] [-l] [fa] [--] [hi]"},
      {"hi", "", std::nullopt, "[-r] [0] [-l] [] [--] [hi]"},
      {"hi", "-IR", std::nullopt, "[-r] [0] [-l] [] [--] [hi]"},
      {"-hello --rate 9", std::nullopt, std::nullopt, "[-r] [0] [--] [-hello --rate 9]"},
      {"  padded  ", std::nullopt, std::nullopt, "[-r] [0] [--] [  padded  ]"},
      {repeat("a", 401), std::nullopt, std::nullopt, "[-r] [0] [--] [" + repeat("a", 400) + "]"},
      {fa400, std::nullopt, std::nullopt, "[-r] [0] [--] [" + fa400 + "]"},
      {fa400 + "ب", std::nullopt, std::nullopt, "[-r] [0] [--] [" + fa400 + "]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text.substr(0, 20) + " lang=" + row.lang.value_or("(none)"));
    fake.clear_log();
    auto r = tts_speak(row.text, row.lang, row.rate);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->is_null());
    // Probe, cancel run, speech: in that order, the first two waited for.
    auto calls = fake.wait_calls(3);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "which [spd-say]");
    EXPECT_EQ(calls[1], "spd-say [-C]");
    EXPECT_EQ(calls[2], "spd-say " + row.spoken);
  }
}

TEST(SpeechCommands, BlankTextStartsOnlyTheProbe) {
  SpeechPrograms fake;
  fake.add_which();
  fake.add_spd_say();
  // Blanks of several kinds, among them no-break and ideographic spaces; the cut comes first,
  // so 400 blanks followed by a letter are blank too.
  for (const std::string& text : std::vector<std::string>{
           "", "   ", "\t\n\r ", "\u00a0\u2003\u3000\u2028", repeat(" ", 400) + "x"}) {
    fake.clear_log();
    auto r = tts_speak(text, "fa-IR", 1.0f);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->is_null());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fake.calls(), std::vector<std::string>{"which [spd-say]"});
  }
  // A zero-width space is no white space: it is spoken.
  fake.clear_log();
  ASSERT_TRUE(tts_speak("\u200b", std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(fake.wait_calls(3).size(), 3u);
}

TEST(SpeechCommands, StopCancelsWhenBackendPresent) {
  SpeechPrograms fake;
  fake.add_which();
  fake.add_spd_say();
  auto r = tts_stop();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"which [spd-say]", "spd-say [-C]"}));

  // A cancel run that cannot start is ignored.
  fake.add_which(/*always=*/true);
  fake.add_spd_say(/*executable=*/false);
  fake.clear_log();
  EXPECT_TRUE(tts_stop()->is_null());
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"which [spd-say]"});
}

// A cancel run that hangs holds the command about 2 s at most; it is killed and reaped, and
// speaking goes on as after any failed cancel run.
TEST(SpeechCommands, HangingCancelRunIsCutShort) {
  SpeechPrograms fake;
  fake.add_which();
  fake.add_hanging_spd_say();
  for (bool speak : {false, true}) {
    SCOPED_TRACE(speak ? "tts_speak" : "tts_stop");
    fake.clear_log();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = speak ? tts_speak("after the hang", "en", 1.0f) : tts_stop();
    const double held =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s held the caller %.2f s\n", speak ? "tts_speak" : "tts_stop", held);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_GE(held, 1.5);
    EXPECT_LT(held, 3.0);
    // Killed and reaped: no process, not even a zombie, holds the id.
    const int pid = fake.hung_pid();
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0) << "the cancel run is still there";
    EXPECT_EQ(errno, ESRCH);
    if (speak) {
      auto calls = fake.wait_calls(3);
      ASSERT_EQ(calls.size(), 3u);
      EXPECT_EQ(calls[2], "spd-say [-r] [0] [-l] [en] [--] [after the hang]");
    }
  }
}

// Commands queued while a cancel run hangs join it instead of each waiting out one of their
// own; one queued after a speech does not, since it must silence that speech.
TEST(SpeechCommands, QueuedCancelsJoinTheRunUnderWay) {
  SpeechPrograms fake;
  fake.add_which();
  fake.add_hanging_spd_say();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<Outcome>> stops;
  for (int i = 0; i < 10; ++i)
    stops.push_back(queue_stop());
  for (auto& stop : stops) {
    auto r = await(std::move(stop));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->is_null());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  auto calls = fake.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "spd-say [-C]"), 1);

  fake.clear_log();
  auto first = queue_stop();
  auto speech = queue_speak("between", "en", 1.0f);
  auto second = queue_stop();
  for (auto* f : {&first, &speech, &second})
    EXPECT_TRUE(await(std::move(*f)).has_value());
  calls = fake.calls();
  std::erase(calls, "which [spd-say]");
  EXPECT_EQ(calls,
            (std::vector<std::string>{"spd-say [-C]", "spd-say [-r] [0] [-l] [en] [--] [between]",
                                      "spd-say [-C]"}));
}

// A speech of ours that outlives the cancel run is ended and reaped before the next one starts
// and at a stop, so at most one speaking process of ours runs.
TEST(SpeechCommands, SpeechThatRunsOnIsEndedBeforeTheNextAndAtStop) {
  SpeechPrograms fake;
  fake.add_which();
  fake.add_endless_speech();
  ASSERT_TRUE(tts_speak("one", std::nullopt, std::nullopt).has_value());
  const int one = fake.speakers(1).at(0);
  EXPECT_EQ(::kill(one, 0), 0) << "the first speech should still run";
  ASSERT_TRUE(tts_speak("two", std::nullopt, std::nullopt).has_value());
  EXPECT_NE(::kill(one, 0), 0) << "the first speech runs on beside the second";
  EXPECT_EQ(errno, ESRCH) << "not reaped";
  const int two = fake.speakers(2).at(1);
  EXPECT_EQ(::kill(two, 0), 0);
  ASSERT_TRUE(tts_stop().has_value());
  EXPECT_NE(::kill(two, 0), 0) << "the stop left the speech running";
  EXPECT_EQ(errno, ESRCH);
}

TEST(SpeechCommands, WithoutWhichThereIsNoSpeech) {
  SpeechPrograms fake; // empty PATH folder: "which" cannot be started
  EXPECT_FALSE(speech_backend().has_value());
  EXPECT_EQ(tts_available().value(), nlohmann::json(false));
  auto spoken = tts_speak("hello", "en", 1.0f);
  ASSERT_FALSE(spoken.has_value());
  EXPECT_EQ(spoken.error(), "no tts backend");
  EXPECT_EQ(tts_speak("", std::nullopt, std::nullopt).error(), "no tts backend");
  EXPECT_TRUE(tts_stop()->is_null());

  // which present, spd-say missing: still none.
  fake.add_which();
  EXPECT_FALSE(speech_backend().has_value());
  EXPECT_EQ(tts_speak("hello", std::nullopt, std::nullopt).error(), "no tts backend");
  EXPECT_TRUE(tts_stop()->is_null());
  EXPECT_EQ(fake.calls(),
            (std::vector<std::string>{"which [spd-say]", "which [spd-say]", "which [spd-say]"}));

  // Installed later: availability keeps its first answer, speaking follows at once.
  fake.add_spd_say();
  EXPECT_EQ(tts_available().value(), nlohmann::json(false));
  fake.clear_log();
  EXPECT_TRUE(tts_speak("hello", std::nullopt, std::nullopt).has_value());
  // The speech runs on after the answer: the folder goes only once it is done with it.
  EXPECT_EQ(fake.wait_calls(3).size(), 3u);
}

TEST(SpeechCommands, AvailabilityIsProbedOncePerProcess) {
  SpeechPrograms fake;
  fake.add_which();
  fake.add_spd_say();
  EXPECT_EQ(tts_available().value(), nlohmann::json(true));
  EXPECT_EQ(tts_available().value(), nlohmann::json(true));
  EXPECT_EQ(fake.calls().size(), 1u); // one probe for both answers

  fake.remove("which");
  fake.remove("spd-say");
  EXPECT_EQ(tts_available().value(), nlohmann::json(true));
  EXPECT_EQ(tts_speak("hello", std::nullopt, std::nullopt).error(), "no tts backend");
  EXPECT_EQ(fake.calls().size(), 1u);
}

TEST(SpeechCommands, SpeechProgramThatCannotStartGivesSystemText) {
  SpeechPrograms fake;
  fake.add_which(/*always=*/true);
  fake.add_spd_say(/*executable=*/false);
  // The cancel run fails silently; the speech start reports the system's text.
  auto r = tts_speak("hello", std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Permission denied");
}

// The speech commands against Debian's real `which` and spd-say and a private
// speech-dispatcher: what the dispatcher was asked to speak shows that spd-say read our
// arguments as meant (rate, language, a text that looks like an option).
TEST(SpeechReal, SpdSayTakesOurArguments) {
  auto speechd = talvo::test::PrivateSpeechd::start();
  ASSERT_TRUE(speechd) << speechd.error();
  ::setenv("PATH", "/usr/bin:/bin", 1);
  // spd-say ends with exit code 1 under a locale that is not installed.
  ::setenv("LANG", "C.UTF-8", 1);
  ::unsetenv("LC_ALL");
  ::setenv("SPEECHD_ADDRESS", (*speechd)->address().c_str(), 1);
  struct Row {
    std::string text;
    std::optional<std::string> lang;
    std::optional<float> rate;
    std::string heard;
  };
  for (const Row& row : {Row{"-hello", "en-US", std::nullopt, "en|0.00|-hello"},
                         Row{"--help", "fa_IR", 1.5f, "fa|50.00|--help"},
                         Row{"slowly", "de", 0.0f, "de|-90.00|slowly"}}) {
    SCOPED_TRACE(row.text);
    auto r = tts_speak(row.text, row.lang, row.rate);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE((*speechd)->heard(row.heard, 10s)) << (*speechd)->transcript();
  }
  EXPECT_TRUE(tts_stop().has_value());
}
