// The page-call envelope: any text either gives a call that carries the key, a command name,
// the sender's address and a JSON object of arguments (unless raw or refused as no object), or
// one of the two refusals; never a crash, and nothing deeper than the nesting bound gets through.
#include "platform/shell/envelope.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

std::size_t depth_of(const nlohmann::json& v) {
  std::size_t inner = 0;
  if (v.is_structured())
    for (const auto& child : v)
      inner = std::max(inner, depth_of(child));
  return v.is_structured() ? inner + 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto envelope = talvo::shell::parse_envelope(text, kKey);
  if (envelope) {
    if (!envelope->args.is_object()) std::abort();
    if (depth_of(envelope->args) + 1 > talvo::shell::kMaxCallNesting) std::abort();
    if (!envelope->raw && envelope->args_object) {
      // What the page API would send for this call reads back the same.
      nlohmann::json again{{"k", kKey},
                           {"d", envelope->document},
                           {"c", envelope->command},
                           {"r", envelope->raw},
                           {"a", envelope->args}};
      auto back = talvo::shell::parse_envelope(again.dump(), kKey);
      if (!back || back->command != envelope->command || back->document != envelope->document ||
          back->args != envelope->args)
        std::abort();
    }
  }
  return 0;
}
