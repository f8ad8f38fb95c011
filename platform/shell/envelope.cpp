#include "platform/shell/envelope.hpp"

#include <algorithm>

namespace talvo::shell {
namespace {

// The deepest nesting of arrays and objects in a JSON text, strings skipped.
std::size_t nesting(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

} // namespace

std::expected<Envelope, EnvelopeError> parse_envelope(std::string_view text, std::string_view key) {
  // The page API writes the key first; a text it sent is malformed, not foreign, when it
  // cannot be read.
  const std::string prefix = "{\"k\":\"" + std::string(key) + "\"";
  const bool keyed = text.starts_with(prefix);
  const auto unreadable = keyed ? EnvelopeError::Malformed : EnvelopeError::NotOwnPage;
  if (nesting(text) > kMaxCallNesting) return std::unexpected(unreadable);
  nlohmann::json envelope = nlohmann::json::parse(text, nullptr, false);
  if (envelope.is_discarded()) return std::unexpected(unreadable);
  if (!envelope.is_object()) return std::unexpected(EnvelopeError::NotOwnPage);
  auto k = envelope.find("k");
  if (k == envelope.end() || !k->is_string() || k->get_ref<const std::string&>() != key)
    return std::unexpected(EnvelopeError::NotOwnPage);
  auto c = envelope.find("c");
  auto d = envelope.find("d");
  if (c == envelope.end() || !c->is_string() || d == envelope.end() || !d->is_string())
    return std::unexpected(EnvelopeError::Malformed);
  Envelope out;
  out.command = c->get<std::string>();
  out.document = d->get<std::string>();
  auto r = envelope.find("r");
  out.raw = r != envelope.end() && r->is_boolean() && r->get<bool>();
  if (!out.raw) {
    auto a = envelope.find("a");
    if (a != envelope.end() && a->is_object())
      out.args = std::move(*a);
    else
      out.args_object = false;
  }
  return out;
}

} // namespace talvo::shell
