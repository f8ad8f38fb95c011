// The envelope of one page call, as the page API sends it: one JSON text
// {"k": key, "c": command, "r": raw payload, "a": arguments}.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace talvo::shell {

struct Envelope {
  std::string command;
  bool raw = false;
  nlohmann::json args = nlohmann::json::object(); // empty for a raw payload
};

enum class EnvelopeError {
  NotOwnPage,   // no JSON object, or not the webview's key: not from the window's page API
  Malformed,    // the key is right but there is no command name
  BadArguments, // named arguments that are not a JSON object
};

// Reads the envelope and checks its key before anything else. A BadArguments error still
// gives the command name in `command_out`, for the error text.
std::expected<Envelope, EnvelopeError> parse_envelope(std::string_view text, std::string_view key,
                                                      std::string* command_out = nullptr);

} // namespace talvo::shell
