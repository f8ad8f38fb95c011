/*
 * Writes page globals as JavaScript assignments and puts them in front of the bridge script.
 * js_string_literal walks the text one code point at a time through next_scalar, so broken bytes
 * do not stop it, and needs_escape decides which characters are written as numbers.
 */
#include "src/main/init_script.hpp"

#include "pages/pages.hpp"
#include "platform/sys/utf8.hpp"

#include <cstdint>
#include <cstdio>

namespace talvo::app {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[i]; advances i. Malformed input gives U+FFFD for one byte.
char32_t next_scalar(std::string_view text, std::size_t& i) {
  if (auto c = sys::utf8_decode_one(text, i)) {
    i += c->length;
    return c->code_point;
  }
  // Stepping by one byte lets the loop in js_string_literal end and decoding catch up at the next
  // valid sequence.
  ++i;
  return kReplacement;
}

// Unicode format characters (general category Cf).
bool is_format(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kFormat[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& r : kFormat)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

bool needs_escape(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true; // C0, DEL, C1
  if (c == 0x2028 || c == 0x2029) return true;           // line terminators in JavaScript
  if (c == kReplacement) return true;                    // keeps replaced bytes visible
  return is_format(c);
}

std::string prefix_line(std::string_view name, std::string_view value) {
  std::string line = "window.";
  line += name;
  line += '=';
  // The value is quoted and escaped; the name goes in as it is and so must be a plain JavaScript
  // identifier.
  line += js_string_literal(value);
  line += ";\n";
  return line;
}

} // namespace

std::string js_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_scalar(text, i);
    switch (c) {
    case '\\':
      out += "\\\\";
      continue;
    case '"':
      out += "\\\"";
      continue;
    case '\t':
      out += "\\t";
      continue;
    case '\r':
      out += "\\r";
      continue;
    case '\n':
      out += "\\n";
      continue;
    default:
      break;
    }
    if (needs_escape(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      sys::utf8_append(out, c);
    }
  }
  out += '"';
  return out;
}

std::string main_init_script(std::string_view start_address, std::string_view boot_language) {
  // The globals come first so that they are set when the bridge script runs.
  std::string s = prefix_line("__TV_PANEL_URL", start_address);
  s += prefix_line("__TV_BOOT_LANG", boot_language);
  s += pages::init_script();
  return s;
}

std::string window_init_script(std::string_view panel_url) {
  std::string s = prefix_line("__TV_PANEL_URL", panel_url);
  s += pages::init_script();
  return s;
}

} // namespace talvo::app
