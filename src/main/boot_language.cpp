/*
 * Looks up the installer's language choice by running `reg query` for up to two registry keys and
 * reading the last piece of what it prints. boot_language builds the candidates,
 * language_from_reg_output takes the number out of each output, and the first output that ends in
 * a number settles the answer. A failed run or an output without a number moves on to the next
 * candidate.
 */
#include "src/main/boot_language.hpp"

#include "platform/process/process.hpp"

#include <cstdint>
#include <glib.h>
#include <vector>

namespace talvo {
namespace {

// Unicode white space, as a separator between pieces of the output.
bool is_space(gunichar c) {
  // g_unichar_isspace leaves out U+0085 (next line), which is white space in Unicode.
  return g_unichar_isspace(c) || c == 0x85;
}

std::string last_piece(std::string_view bytes) {
  // Invalid UTF-8 becomes U+FFFD, which is no digit: such a piece simply gives no number.
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string text(valid);
  g_free(valid);
  std::string piece;
  const char* p = text.c_str();
  const char* end = p + text.size();
  std::string current;
  while (p < end) {
    gunichar c = g_utf8_get_char(p);
    const char* next = g_utf8_next_char(p);
    if (is_space(c)) {
      // Only a non-empty run replaces piece, so line ends after the value do not wipe it.
      if (!current.empty()) piece = current;
      current.clear();
    } else {
      current.append(p, next);
    }
    p = next;
  }
  if (!current.empty()) piece = current;
  return piece;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit: v stays below 2^32 before the next multiplication, so the 64-bit
    // sum cannot overflow.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

} // namespace

std::optional<std::optional<std::string>> language_from_reg_output(std::string_view output) {
  std::string piece = last_piece(output);
  if (piece.empty()) return std::nullopt;
  auto number = parse_u32(piece);
  if (!number) return std::nullopt;
  // The low ten bits name the language, the bits above them its regional variant: 1033 is 0x409,
  // the mask leaves 0x09, so "en"; 2057 (0x809) gives the same.
  switch (*number & 0x3ff) {
  case 0x29:
    return std::optional<std::string>("fa");
  case 0x09:
    return std::optional<std::string>("en");
  case 0x01:
    return std::optional<std::string>("ar");
  default:
    return std::optional<std::string>();
  }
}

std::string boot_language(std::optional<std::string_view> publisher, std::string_view identifier,
                          std::string_view product_name) {
  std::vector<std::string> candidates;
  if (publisher) candidates.emplace_back(*publisher);
  auto first_dot = identifier.find('.');
  if (first_dot != std::string_view::npos) {
    auto rest = identifier.substr(first_dot + 1);
    // The second label: "a.b.c" gives "b", and so does "a.b".
    candidates.emplace_back(rest.substr(0, rest.find('.')));
  }
  for (const auto& candidate : candidates) {
    std::string key = "HKCU\\Software\\" + candidate + "\\" + std::string(product_name);
    process::Command cmd{"reg",
                         {"query", key, "/v", "Installer Language"},
                         process::Stdio::Null,
                         process::Stdio::Capture,
                         process::Stdio::Capture,
                         process::kCreateNoWindow};
    auto out = process::run(cmd);
    if (!out) continue;
    auto lang = language_from_reg_output(out->out);
    if (!lang) continue;
    return lang->value_or("");
  }
  return "";
}

} // namespace talvo
