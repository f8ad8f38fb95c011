#pragma once
// Code point and percent-encoding helpers shared by the URL parser, the host
// parser and the URL pattern canonicalizers.

#include <string>
#include <string_view>

namespace talvo::url::detail {

// The percent-encode sets, each a superset of the one before it.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component };

bool in_encode_set(char32_t c, EncodeSet set);

// Appends c to out, UTF-8 encoded, percent-encoding its bytes when c is in set.
void percent_encode(char32_t c, EncodeSet set, std::string& out);
std::string percent_encode(std::u32string_view input, EncodeSet set);

// The same on UTF-8 bytes: a byte of a non-ASCII code point is always
// encoded, so this gives what encoding its code point would.
void percent_encode_byte(unsigned char b, EncodeSet set, std::string& out);
void percent_encode_bytes(std::string_view input, EncodeSet set, std::string& out);

// Percent-decodes bytes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view input);

// UTF-8 decoding with U+FFFD for every malformed sequence, so any byte string
// becomes a string of scalar values.
std::u32string utf8_decode(std::string_view input);
std::string utf8_encode(std::u32string_view input);

constexpr bool is_ascii_alpha(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool is_ascii_alnum(char32_t c) {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}
constexpr char32_t ascii_lower(char32_t c) {
  return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}
int hex_value(char32_t c);

} // namespace talvo::url::detail
