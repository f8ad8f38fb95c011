#include "platform/shell/envelope.hpp"

namespace talvo::shell {

std::expected<Envelope, EnvelopeError> parse_envelope(std::string_view text, std::string_view key,
                                                      std::string* command_out) {
  nlohmann::json envelope = nlohmann::json::parse(text, nullptr, false);
  if (!envelope.is_object()) return std::unexpected(EnvelopeError::NotOwnPage);
  auto k = envelope.find("k");
  if (k == envelope.end() || !k->is_string() || k->get_ref<const std::string&>() != key)
    return std::unexpected(EnvelopeError::NotOwnPage);
  auto c = envelope.find("c");
  if (c == envelope.end() || !c->is_string()) return std::unexpected(EnvelopeError::Malformed);
  Envelope out;
  out.command = c->get<std::string>();
  if (command_out) *command_out = out.command;
  auto r = envelope.find("r");
  out.raw = r != envelope.end() && r->is_boolean() && r->get<bool>();
  if (!out.raw) {
    auto a = envelope.find("a");
    if (a == envelope.end() || !a->is_object()) return std::unexpected(EnvelopeError::BadArguments);
    out.args = std::move(*a);
  }
  return out;
}

} // namespace talvo::shell
