// The speech commands: text to speech through the system's "spd-say", found with "which".
// They run on the thread that delivers page calls and block it while "which" and the cancel
// run last (the cancel run 2 s at most: then it is killed); the speech itself plays on
// without being waited for.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::app {

// "spd-say" when `which spd-say` ends with exit code 0; none when it fails or cannot start.
std::optional<std::string> speech_backend();

// true or false: whether a backend was there at the first call in this process. The answer
// is kept for the life of the process. Never fails.
std::expected<nlohmann::json, std::string> tts_available();

// Speaks the first 400 characters of `text`, after cancelling any speech still playing.
// `lang` is reduced to its language part ("fa-IR" -> "fa"); `rate` is a factor, 1.0 normal.
// Outcomes:
// - null: speaking started, or the text is blank and nothing was started;
// - "no tts backend": no speech program (checked first, also for a blank text);
// - the system's message: the speech program could not be started.
std::expected<nlohmann::json, std::string>
tts_speak(std::string_view text, const std::optional<std::string>& lang, std::optional<float> rate);

// Cancels all speech; null also without a backend or when cancelling fails.
std::expected<nlohmann::json, std::string> tts_stop();

} // namespace talvo::app
