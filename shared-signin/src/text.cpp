#include "shared-signin/src/text.hpp"

#include "platform/sys/utf8.hpp"

#include <cstddef>

namespace talvo::signin {
namespace {

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

} // namespace

bool utf8_valid(std::string_view text) {
  return sys::utf8_valid(text);
}

bool json_framing_ok(std::string_view text) {
  // A NUL can never be part of a JSON text, not even inside a string, so any one will do.
  return text.find('\0') == std::string_view::npos && !text.starts_with("\xEF\xBB\xBF");
}

std::string_view trim_unicode_ws(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto d = sys::utf8_decode_one(text, begin);
    if (!d || !is_white(d->code_point)) break;
    begin += d->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    auto d = sys::utf8_decode_one(text, start);
    if (!d || start + d->length != end || !is_white(d->code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

} // namespace talvo::signin
