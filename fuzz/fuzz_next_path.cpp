// Feeds raw bytes to the hand-off address helpers: the next path always begins with exactly
// one "/", and percent encoding leaves only unreserved characters and "%XX" triplets that
// decode back to the input.
#include "shared-signin/src/url.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1; // lower-case digits are not what the encoder writes
}

// The decoded bytes, or abort when the text holds anything but unreserved bytes and "%XX".
std::string strict_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (unreserved(s[i])) {
      out += s[i];
      continue;
    }
    if (s[i] != '%' || i + 2 >= s.size()) std::abort();
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) std::abort();
    // An unreserved byte must have been left as it is.
    if (unreserved(static_cast<char>(hi << 4 | lo))) std::abort();
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string path = talvo::signin::next_path(input);
  if (path.empty() || path[0] != '/' || (path.size() > 1 && path[1] == '/')) std::abort();

  if (strict_decode(talvo::signin::percent_encode(input)) != input) std::abort();
  if (strict_decode(talvo::signin::percent_encode(path)) != path) std::abort();

  // No ticket text can add a query member of its own to the hand-off address.
  const std::string url = talvo::signin::session_url(input, path);
  if (url.find('?') != url.rfind('?') || url.find('&') != url.rfind('&') ||
      url.find('#') != std::string::npos)
    std::abort();
  return 0;
}
