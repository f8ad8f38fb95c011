// The page-call envelope: any text either gives a call that carries the key, a command name and
// a JSON object of arguments (unless raw), or one of the three refusals; never a crash.
#include "platform/shell/envelope.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string command;
  auto envelope = talvo::shell::parse_envelope(text, kKey, &command);
  if (envelope) {
    if (envelope->command != command) std::abort();
    if (!envelope->raw && !envelope->args.is_object()) std::abort();
    // What the page API would send for this call reads back the same.
    nlohmann::json again{
        {"k", kKey}, {"c", envelope->command}, {"r", envelope->raw}, {"a", envelope->args}};
    auto back = talvo::shell::parse_envelope(again.dump(), kKey);
    if (!back || back->command != envelope->command || back->args != envelope->args) std::abort();
  }
  return 0;
}
