/*
 * Answers small platform questions from the process environment. The language and temporary folder
 * lookups both go through env and treat an empty variable like an unset one; the language lookup
 * hands the first usable locale text to langid_for_locale.
 */
#include "platform/sys/sys.hpp"

#include <array>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace talvo::sys {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // Copied, because a later setenv may invalidate the pointer that getenv returned.
  return std::string(v);
}

void set_env(const char* name, const char* value) {
  ::setenv(name, value, 1);
}

std::uint16_t langid_for_locale(const std::string& locale) {
  // Primary language identifiers of the Windows LANGID, by ISO 639-1 code.
  static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 40> kPrimary{{
      {"ar", 0x01}, {"bg", 0x02}, {"ca", 0x03}, {"zh", 0x04}, {"cs", 0x05}, {"da", 0x06},
      {"de", 0x07}, {"el", 0x08}, {"en", 0x09}, {"es", 0x0a}, {"fi", 0x0b}, {"fr", 0x0c},
      {"he", 0x0d}, {"hu", 0x0e}, {"is", 0x0f}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12},
      {"nl", 0x13}, {"nb", 0x14}, {"pl", 0x15}, {"pt", 0x16}, {"ro", 0x18}, {"ru", 0x19},
      {"hr", 0x1a}, {"sk", 0x1b}, {"sq", 0x1c}, {"sv", 0x1d}, {"th", 0x1e}, {"tr", 0x1f},
      {"ur", 0x20}, {"id", 0x21}, {"uk", 0x22}, {"be", 0x23}, {"sl", 0x24}, {"et", 0x25},
      {"lv", 0x26}, {"lt", 0x27}, {"fa", 0x29}, {"vi", 0x2a},
  }};
  std::string_view lang(locale);
  // Cuts territory, encoding and modifier: "fa_IR.UTF-8" leaves "fa", hence 0x0400 | 0x29 =
  // 0x0429. Without a separator, substr gets npos and keeps the whole text.
  lang = lang.substr(0, lang.find_first_of("_.@"));
  for (const auto& [code, primary] : kPrimary) {
    if (code == lang) return static_cast<std::uint16_t>((1u << 10) | primary);
  }
  return 0;
}

std::uint16_t user_default_ui_language() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = env(name);
    // The first non-empty variable decides, even with an unknown language: LC_ALL=C gives 0 and
    // LANG is not consulted.
    if (v && !v->empty()) return langid_for_locale(*v);
  }
  return 0;
}

std::filesystem::path temp_dir() {
  auto t = env("TMPDIR");
  if (t && !t->empty()) return std::filesystem::path(*t);
  return std::filesystem::path("/tmp");
}

} // namespace talvo::sys
