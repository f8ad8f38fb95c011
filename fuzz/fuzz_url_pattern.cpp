// Compiles the first line as a pattern and tests the rest as an address.
#include <cstdint>
#include <string_view>

#include "platform/url/url_pattern.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string_view source = input.substr(0, newline);
  auto pattern = talvo::url::UrlPattern::compile(source);
  if (!pattern) return 0;
  if (newline != std::string_view::npos) (void)pattern->test(input.substr(newline + 1));
  (void)pattern->test(std::string_view("https://app.talvo.example/app/orvanel?x#y"));
  return 0;
}
