// Decodes raw bytes as one base64 piece and checks the result against a plain one-symbol-at-a-
// time decoder; then encodes the raw bytes and checks that they decode back unchanged.
#include "src/main/update.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Blanks skipped, the first "=" ends the piece, any other non-symbol fails, leftover bits dropped.
std::optional<std::string> reference_decode(std::string_view in) {
  std::string out;
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '=') break;
    auto at = kAlphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string encode(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t g = static_cast<std::uint8_t>(in[i]) << 16 |
                      static_cast<std::uint8_t>(in[i + 1]) << 8 |
                      static_cast<std::uint8_t>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6)
      out += kAlphabet[(g >> s) & 63];
  }
  if (std::size_t rest = in.size() - i) {
    std::uint32_t g = static_cast<std::uint8_t>(in[i]) << 16;
    if (rest == 2) g |= static_cast<std::uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[(g >> 18) & 63];
    out += kAlphabet[(g >> 12) & 63];
    out += rest == 2 ? kAlphabet[(g >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto decoded = talvo::update::decode_base64(input);
  auto expected = reference_decode(input);
  if (decoded.has_value() != expected.has_value()) std::abort();
  if (decoded) {
    if (decoded->size() > input.size() / 4 * 3 + 3) std::abort();
    if (*decoded != *expected) std::abort();
  } else if (decoded.error() != "bad base64") {
    std::abort();
  }

  const std::string encoded = encode(input);
  auto back = talvo::update::decode_base64(encoded);
  if (!back || *back != input) std::abort();
  return 0;
}
