// Strict UTF-8: a sequence is well formed only as the shortest form of a scalar value, so
// overlong forms, surrogates, values past U+10FFFF, stray continuation bytes and cut
// sequences are all malformed. Callers choose their own answer to malformed input (replace,
// refuse, count as one character).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::sys {

struct Utf8Char {
  char32_t code_point;
  std::size_t length; // bytes, 1 to 4
};

namespace utf8_detail {

// How far the sequence at text[i] reads: its code point and length when whole, else the bytes
// of its longest prefix that could still have begun a valid sequence (at least 1).
struct Scan {
  char32_t code_point;
  std::size_t length;
  bool ok;
};

inline Scan scan(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return {b, 1, true};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b >= 0xc2 && b <= 0xdf) {
    need = 1;
    cp = b & 0x1f;
  } else if (b >= 0xe0 && b <= 0xef) {
    need = 2;
    cp = b & 0x0f;
    if (b == 0xe0) lo = 0xa0; // overlong below
    if (b == 0xed) hi = 0x9f; // surrogates above
  } else if (b >= 0xf0 && b <= 0xf4) {
    need = 3;
    cp = b & 0x07;
    if (b == 0xf0) lo = 0x90; // overlong below
    if (b == 0xf4) hi = 0x8f; // past U+10FFFF above
  } else {
    return {0, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) return {0, k, false};
    const auto c = static_cast<unsigned char>(text[i + k]);
    if (c < lo || c > hi) return {0, k, false};
    cp = (cp << 6) | (c & 0x3f);
    lo = 0x80;
    hi = 0xbf;
  }
  return {cp, need + 1, true};
}

} // namespace utf8_detail

// The sequence that starts at text[i] (i < text.size()): its code point and length, or
// nullopt when it is malformed.
inline std::optional<Utf8Char> utf8_decode_one(std::string_view text, std::size_t i) {
  const auto s = utf8_detail::scan(text, i);
  if (!s.ok) return std::nullopt;
  return Utf8Char{s.code_point, s.length};
}

// For a malformed sequence at text[i]: how many bytes one U+FFFD stands for, the longest
// prefix that could have begun a valid sequence (at least 1), as Unicode recommends.
inline std::size_t utf8_malformed_length(std::string_view text, std::size_t i) {
  return utf8_detail::scan(text, i).length;
}

// Whether all of text is well-formed UTF-8.
bool utf8_valid(std::string_view text);

// Appends the UTF-8 form of the scalar value c.
inline void utf8_append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

} // namespace talvo::sys
