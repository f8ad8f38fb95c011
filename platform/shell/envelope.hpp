// The envelope of one page call, as the page API sends it: one JSON text
// {"k": key, "d": the sending document's address, "c": command, "r": raw payload, "a": arguments}.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace talvo::shell {

// Arrays and objects nest at most this deep in a call's text, the envelope itself included.
// Deeper texts are refused before they are parsed: the JSON writer recurses once per level.
inline constexpr std::size_t kMaxCallNesting = 256;

struct Envelope {
  std::string command;
  std::string document; // the address the sending document reported for itself
  bool raw = false;
  bool args_object = true;                        // false: named arguments that are no object
  nlohmann::json args = nlohmann::json::object(); // empty for a raw payload or bad arguments
};

enum class EnvelopeError {
  NotOwnPage, // not the webview's key: not from the window's page API
  Malformed,  // the key is right but the text is no JSON, nests too deep, or lacks a field
};

// Reads the envelope and checks its key before anything else. A text that is no JSON (a lone
// surrogate, say) or nests too deep counts as the page API's when it starts as the page API
// writes it, with the key.
std::expected<Envelope, EnvelopeError> parse_envelope(std::string_view text, std::string_view key);

} // namespace talvo::shell
