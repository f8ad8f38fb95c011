#include "src/main/speech.hpp"

#include "platform/process/process.hpp"
#include "platform/sys/utf8.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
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

// The cancel run holds the thread that delivers every window's page calls, and a speech
// service that never answers would hold it for ever: it gets this long, then it is killed.
constexpr std::chrono::milliseconds kCancelLimit{2000};

void cancel_speech(const std::string& backend) {
  process::Command cmd{.program = backend, .args = {"-C"}};
  // A failing cancel run, a cut-short one too, changes nothing for the caller.
  (void)process::run(cmd, kCancelLimit);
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

std::expected<nlohmann::json, std::string> tts_available() {
  std::call_once(g_probe_once, [] { g_available = speech_backend().has_value(); });
  return nlohmann::json(g_available);
}

std::expected<nlohmann::json, std::string> tts_stop() {
  auto backend = speech_backend();
  if (!backend) return nlohmann::json(nullptr);
  cancel_speech(*backend);
  return nlohmann::json(nullptr);
}

std::expected<nlohmann::json, std::string> tts_speak(std::string_view text,
                                                     const std::optional<std::string>& lang,
                                                     std::optional<float> rate) {
  auto backend = speech_backend();
  if (!backend) return std::unexpected(std::string("no tts backend"));
  std::string_view cut = text.substr(0, prefix_bytes(text, kMaxChars));
  if (is_blank(cut)) return nlohmann::json(nullptr);
  cancel_speech(*backend);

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
  auto started = process::spawn_detached(cmd);
  if (!started) return std::unexpected(started.error());
  return nlohmann::json(nullptr);
}

} // namespace talvo::app
