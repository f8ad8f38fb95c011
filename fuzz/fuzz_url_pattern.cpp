// Compiles the first line as a pattern (as given and case-blind) and matches the rest as an
// address; test() and exec() must agree on every address.
#include "platform/url/url_pattern.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string_view source = input.substr(0, newline);
  const std::string_view address =
      newline == std::string_view::npos
          ? std::string_view("https://app.talvo.example/app/orvanel?x#y")
          : input.substr(newline + 1);
  for (bool ignore_case : {false, true}) {
    auto pattern =
        talvo::url::UrlPattern::compile(source, std::nullopt, {.ignore_case = ignore_case});
    if (!pattern) continue;
    if (pattern->test(address) != pattern->exec(address).has_value()) std::abort();
  }
  return 0;
}
