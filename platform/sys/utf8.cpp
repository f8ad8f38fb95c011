/*
 * Validates a whole text by stepping from sequence to sequence with utf8_detail::scan, passing
 * ASCII bytes directly; empty text is valid.
 */
#include "platform/sys/utf8.hpp"

namespace talvo::sys {

bool utf8_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto s = utf8_detail::scan(text, i);
    if (!s.ok) return false;
    i += s.length;
  }
  return true;
}

} // namespace talvo::sys
