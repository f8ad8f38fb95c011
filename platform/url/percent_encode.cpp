/*
 * Turns code points and UTF-8 bytes into percent-encoded text and back, and converts between UTF-8
 * and UTF-32. One predicate, in_set, decides what has to be encoded; it answers code point queries
 * directly and also fills a compile-time table that the byte functions read. The encoders that
 * take an out string append to it, so a URL component can be built up piece by piece.
 */
#include "platform/url/percent_encode.hpp"

#include "platform/sys/utf8.hpp"

#include <array>

namespace talvo::url::detail {
namespace {

// The tests run from the narrowest set to the widest. Each early return closes one set, and the
// lines below it apply only to wider ones, so their order matters.
constexpr bool in_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  if (set == EncodeSet::C0Control) return false;
  if (c == ' ' || c == '"' || c == '<' || c == '>') return true;
  if (set == EncodeSet::Fragment) return c == '`';
  if (c == '#') return true;
  if (set == EncodeSet::Query) return false;
  // The apostrophe is in this set alone; Path and the wider sets leave it as it is.
  if (set == EncodeSet::SpecialQuery) return c == '\'';
  // Path and wider.
  if (c == '?' || c == '`' || c == '{' || c == '}') return true;
  if (set == EncodeSet::Path) return false;
  if (c == '^' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
      c == '\\' || c == ']' || c == '|')
    return true;
  if (set == EncodeSet::Userinfo) return false;
  return c == '$' || c == '%' || c == '&' || c == '+' || c == ',';
}

// Component has to stay the last enumerator, or later ones would have no row in the table.
constexpr std::size_t kSetCount = static_cast<std::size_t>(EncodeSet::Component) + 1;

// in_set for every ASCII byte, so the per-byte loops look up instead of branching.
constexpr auto kAsciiSets = [] {
  std::array<std::array<bool, 128>, kSetCount> table{};
  for (std::size_t set = 0; set < kSetCount; ++set)
    for (char32_t c = 0; c < 128; ++c)
      table[set][c] = in_set(c, static_cast<EncodeSet>(set));
  return table;
}();

constexpr char kHex[] = "0123456789ABCDEF";

} // namespace

bool in_encode_set(char32_t c, EncodeSet set) {
  return in_set(c, set);
}

void percent_encode_byte(unsigned char b, EncodeSet set, std::string& out) {
  if (b < 0x80 && !kAsciiSets[static_cast<std::size_t>(set)][b]) {
    out += static_cast<char>(b);
    return;
  }
  // High nibble first: "/" is 0x2F, which Userinfo encodes as "%2F".
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xf];
}

void percent_encode_bytes(std::string_view input, EncodeSet set, std::string& out) {
  // An entry is true for a byte that must be encoded, so a run ends at a true entry or at a byte
  // from 0x80 up, which the 128-entry rows do not cover.
  const auto& keep = kAsciiSets[static_cast<std::size_t>(set)];
  out.reserve(out.size() + input.size());
  for (std::size_t i = 0; i < input.size();) {
    // Bytes that stay as they are go in one run.
    std::size_t end = i;
    while (end < input.size() && static_cast<unsigned char>(input[end]) < 0x80 &&
           !keep[static_cast<unsigned char>(input[end])])
      ++end;
    out.append(input, i, end - i);
    if (end < input.size()) percent_encode_byte(static_cast<unsigned char>(input[end++]), set, out);
    i = end;
  }
}

std::string utf8_encode(std::u32string_view input) {
  std::string out;
  out.reserve(input.size());
  for (char32_t c : input)
    sys::utf8_append(out, c);
  return out;
}

void percent_encode(char32_t c, EncodeSet set, std::string& out) {
  if (!in_encode_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  // A non-ASCII code point has only bytes from 0x80 up, so each becomes a triplet: U+00E9 gives
  // "%C3%A9".
  std::string bytes;
  sys::utf8_append(bytes, c);
  for (unsigned char b : bytes)
    percent_encode_byte(b, set, out);
}

std::string percent_encode(std::u32string_view input, EncodeSet set) {
  std::string out;
  out.reserve(input.size());
  for (char32_t c : input)
    percent_encode(c, set, out);
  return out;
}

int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Both digits must lie inside the input, so a final "%4" is copied unchanged. Decoded bytes
    // are not scanned again: "%2541" gives "%41".
    if (input[i] == '%' && i + 2 < input.size() &&
        hex_value(static_cast<unsigned char>(input[i + 1])) >= 0 &&
        hex_value(static_cast<unsigned char>(input[i + 2])) >= 0) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(input[i + 2])));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

std::u32string utf8_decode(std::string_view input) {
  std::u32string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size();) {
    const auto b = static_cast<unsigned char>(input[i]);
    if (b < 0x80) {
      out += b;
      ++i;
    } else if (auto c = sys::utf8_decode_one(input, i)) {
      out += c->code_point;
      i += c->length;
    } else {
      // A maximal ill-formed prefix is replaced by one U+FFFD.
      out += U'\uFFFD';
      i += sys::utf8_malformed_length(input, i);
    }
  }
  return out;
}

} // namespace talvo::url::detail
