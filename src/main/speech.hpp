// The speech commands: text to speech through the system's "spd-say", found with "which".
// Speaking and stopping run on a speech thread of their own, one command at a time in the
// order they came, so no page call of any window waits behind them. A cancel run gets 2 s at
// most (then it is killed); the speech itself plays on without being waited for, and at most
// one speaking process of ours runs at a time.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::app {

using Outcome = std::expected<nlohmann::json, std::string>;
// Receives a queued command's answer, on the speech thread.
using Answer = std::function<void(Outcome)>;

// "spd-say" when `which spd-say` ends with exit code 0; none when it fails or cannot start.
std::optional<std::string> speech_backend();

// true or false: whether a backend was there at the first call in this process. The answer
// is kept for the life of the process; calls at once share the one probe. Never fails.
Outcome tts_available();

// Queues speaking the first 400 characters of `text`, after cancelling any speech still
// playing; a speaking process of ours that outlives the cancel run is ended. `lang` is
// reduced to its language part ("fa-IR" -> "fa"); `rate` is a factor, 1.0 normal. Answers:
// - null: speaking started, or the text is blank and nothing was started;
// - "no tts backend": no speech program (checked first, also for a blank text);
// - the system's message: the speech program could not be started.
void tts_speak(std::string text, std::optional<std::string> lang, std::optional<float> rate,
               Answer done);

// Queues cancelling all speech, our speaking process too; answers null, also without a
// backend or when cancelling fails. Stops queued while a cancel run is under way are answered
// by that run.
void tts_stop(Answer done);

} // namespace talvo::app
