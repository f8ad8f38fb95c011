#include "src/main/speech.hpp"

#include "platform/process/process.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/sys/utf8.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace talvo::app {
namespace {

constexpr std::size_t kMaxChars = 400;
constexpr std::string_view kBackend = "spd-say";

// Decodes the UTF-8 sequence at text[i]: its code point and length. A byte that starts no
// valid sequence is one character of its own (code point U+FFFD).
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t i) {
  if (auto c = sys::utf8_decode_one(text, i)) return {c->code_point, c->length};
  return {0xFFFD, 1};
}

// Length in bytes of the first `max_chars` characters of `text`.
std::size_t prefix_bytes(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < text.size(); ++n)
    i += decode(text, i).second;
  return i;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// True when `text` holds nothing but Unicode white space.
bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [c, len] = decode(text, i);
    if (!is_unicode_space(c)) return false;
    i += len;
  }
  return true;
}

// The speech program's rate value, -100 to 100 (reached: -90 to 100).
int rate_value(std::optional<float> rate) {
  float r = rate.value_or(1.0f);
  r = std::fmin(std::fmax(r, 0.1f), 2.0f);        // fmax/fmin also turn a NaN into the bound
  float scaled = std::round((r - 1.0f) * 100.0f); // halves away from zero
  std::int32_t v;
  if (std::isnan(scaled))
    v = 0;
  else if (scaled >= 2147483648.0f)
    v = std::numeric_limits<std::int32_t>::max();
  else if (scaled < -2147483648.0f)
    v = std::numeric_limits<std::int32_t>::min();
  else
    v = static_cast<std::int32_t>(scaled);
  if (v < -100) v = -100;
  if (v > 100) v = 100;
  return v;
}

// The part of a language tag before its first "-" or "_".
std::string language_part(std::string_view lang) {
  return std::string(lang.substr(0, lang.find_first_of("-_")));
}

// A speech service that never answers would hold a cancel run for ever: it gets this long,
// then it is killed. Only the speech commands wait behind it.
constexpr std::chrono::milliseconds kCancelLimit{2000};

// The speech commands run on this pool of one thread, one at a time in the order they came,
// off the thread that delivers every window's page calls. Cancel runs are many and alike while
// the service hangs: a command that was queued before the last cancel run ended, with no
// speech started since, is served by that run and starts none of its own.
struct Lane {
  runtime::Pool thread{1};
  std::mutex mu;              // guards next_seq
  std::uint64_t next_seq = 0; // the number of the next command queued
  // On the speech thread only: the commands numbered below this are served by the last
  // cancel run (0: none is), and our latest speaking process.
  std::uint64_t covered_below = 0;
  std::optional<process::Spawned> speaking;
};

// Lives until the process ends: the speech thread may still run while exit handlers do.
Lane& lane() {
  static auto* l = new Lane;
  return *l;
}

void queue(std::function<void(std::uint64_t seq)> job) {
  Lane& l = lane();
  std::lock_guard lock(l.mu);
  const std::uint64_t seq = l.next_seq++;
  l.thread.spawn([job = std::move(job), seq] { job(seq); });
}

// Silences what may be speaking before command `seq` goes on: the cancel run, then our own
// speaking process if it outlived it (a hung service keeps it running), which is ended and
// reaped. Skipped when the last cancel run serves the command.
void cancel_speech(const std::string& backend, std::uint64_t seq) {
  Lane& l = lane();
  if (seq < l.covered_below) return;
  process::Command cmd{.program = backend, .args = {"-C"}};
  // A failing cancel run, a cut-short one too, changes nothing for the caller.
  (void)process::run(cmd, kCancelLimit);
  if (l.speaking) l.speaking->end();
  l.speaking.reset();
  std::lock_guard lock(l.mu);
  l.covered_below = l.next_seq;
}

Outcome stop(std::uint64_t seq) {
  auto backend = speech_backend();
  if (!backend) return nlohmann::json(nullptr);
  cancel_speech(*backend, seq);
  return nlohmann::json(nullptr);
}

Outcome speak(std::uint64_t seq, std::string_view text, const std::optional<std::string>& lang,
              std::optional<float> rate) {
  auto backend = speech_backend();
  if (!backend) return std::unexpected(std::string("no tts backend"));
  std::string_view cut = text.substr(0, prefix_bytes(text, kMaxChars));
  if (is_blank(cut)) return nlohmann::json(nullptr);
  cancel_speech(*backend, seq);

  std::vector<std::string> args{"-r", std::to_string(rate_value(rate))};
  if (lang) {
    args.push_back("-l");
    args.push_back(language_part(*lang));
  }
  args.push_back("--"); // a text that begins with "-" is spoken, never read as an option
  args.emplace_back(cut);
  process::Command cmd{.program = *backend,
                       .args = std::move(args),
                       .in = process::Stdio::Inherit,
                       .out = process::Stdio::Null,
                       .err = process::Stdio::Null};
  auto started = process::spawn(cmd);
  if (!started) return std::unexpected(started.error());
  lane().speaking = std::move(*started);
  lane().covered_below = 0; // this speech came after every cancel run so far
  return nlohmann::json(nullptr);
}

void answer(const Answer& done, Outcome r) {
  try {
    done(std::move(r));
  } catch (...) {
    // The caller's delivery failed; the speech thread goes on with the next command.
  }
}

std::once_flag g_probe_once;
bool g_available = false;

} // namespace

std::optional<std::string> speech_backend() {
  process::Command cmd{.program = "which",
                       .args = {std::string(kBackend)},
                       .in = process::Stdio::Inherit,
                       .out = process::Stdio::Null,
                       .err = process::Stdio::Null};
  auto r = process::run(cmd);
  if (!r || r->exit_code != 0) return std::nullopt;
  return std::string(kBackend);
}

Outcome tts_available() {
  std::call_once(g_probe_once, [] { g_available = speech_backend().has_value(); });
  return nlohmann::json(g_available);
}

void tts_stop(Answer done) {
  queue([done = std::move(done)](std::uint64_t seq) { answer(done, stop(seq)); });
}

void tts_speak(std::string text, std::optional<std::string> lang, std::optional<float> rate,
               Answer done) {
  queue([text = std::move(text), lang = std::move(lang), rate, done = std::move(done)](
            std::uint64_t seq) { answer(done, speak(seq, text, lang, rate)); });
}

} // namespace talvo::app
