// Parses raw bytes, alone and against a base; a parsed URL must reparse to
// the same serialization.
#include "platform/url/url.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const auto base = talvo::url::parse("https://app.talvo.example/app/orvanel?x#y");
  for (const talvo::url::Url* b : {static_cast<const talvo::url::Url*>(nullptr), &*base}) {
    auto url = talvo::url::parse(input, b);
    if (!url) continue;
    const std::string href = url->href();
    (void)url->origin();
    auto again = talvo::url::parse(href);
    if (!again || again->href() != href) std::abort();
  }
  return 0;
}
