/*
 * Checks three choices made at start: the address to open, the display name for a language id, and
 * the installer language. The last is tested in two steps: language_from_reg_output gets raw
 * texts, then boot_language runs against a fake reg script found through PATH. An empty string
 * from boot_language means that no supported language was found.
 */
#include "src/main/boot_language.hpp"
#include "src/main/startup.hpp"
#include "tests/support/env.hpp"
#include "tests/support/files.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace talvo {
namespace {

// A refused address falls back to the panel address, while an accepted one comes back character
// for character, even with upper case or a line feed. The last row shows that only the first
// argument counts: the valid second one isn't tried.
TEST(StartAddress, AcceptsOnlyHttpsOnThePanelHost) {
  const std::string panel(PANEL_URL);
  struct Row {
    std::vector<std::string> args;
    std::string expected;
  } rows[] = {
      {{"prog"}, panel},
      {{"prog", "https://app.talvo.example:444/app/orvanel"},
       "https://app.talvo.example:444/app/orvanel"},
      {{"prog", "http://app.talvo.example:444/app/orvanel"}, panel},
      {{"prog", "https://APP.TALVO.EXAMPLE/app/x"}, "https://APP.TALVO.EXAMPLE/app/x"},
      {{"prog", "HTTPS://app.talvo.example/app/x"}, "HTTPS://app.talvo.example/app/x"},
      {{"prog", "https://xapp.talvo.example/"}, panel},
      {{"prog", "https://app.talvo.example.evil/"}, panel},
      {{"prog", "app/orvanel"}, panel},
      {{"prog", "word"}, panel},
      {{"prog", "https://app.talvo.example/a?q=\"x\\y\"\n"},
       "https://app.talvo.example/a?q=\"x\\y\"\n"},
      {{"prog", "https://other.example/", "https://app.talvo.example/"}, panel},
  };
  for (const auto& row : rows)
    EXPECT_EQ(start_address(row.args), row.expected) << row.args.back();
}

// The low ten bits hold the primary language, so 0x0429 and 0x0829 both reduce to 0x29.
TEST(DisplayName, PersianByPrimaryLanguage) {
  EXPECT_EQ(display_name_for(0x0429), "اورانل");
  EXPECT_EQ(display_name_for(0x0829), "اورانل");
  EXPECT_EQ(display_name_for(0x0401), "Orvanel");
  EXPECT_EQ(display_name_for(0x0409), "Orvanel");
  EXPECT_EQ(display_name_for(0), "Orvanel");
}

// The last word must be a whole unsigned 32-bit decimal number, with a plus sign allowed. Its low
// ten bits pick the language: 2057 is 0x809, leaving 9 for "en". An outer value holding an empty
// inner one means that a number was read but has no supported language, which ends the search.
TEST(BootLanguage, RegOutputTable) {
  struct Row {
    std::string output;
    std::optional<std::optional<std::string>> expected; // nullopt: try the next candidate
  } rows[] = {
      {"\r\nHKEY_CURRENT_USER\\Software\\talvo\\Talvo-orvanel\r\n    Installer Language    REG_SZ  "
       "  1065\r\n\r\n",
       std::optional<std::string>("fa")},
      {"    Installer Language    REG_SZ    2057\n", std::optional<std::string>("en")},
      {"    Installer Language    REG_SZ    3073\n", std::optional<std::string>("ar")},
      {"    Installer Language    REG_SZ    1036\n", std::optional<std::string>()},
      {"x +1065", std::optional<std::string>("fa")},
      {"x -1065", std::nullopt},
      {"x 1065a", std::nullopt},
      {"x 4294967296", std::nullopt},
      {"x 4294967295", std::optional<std::string>()},
      {"x +", std::nullopt},
      {"", std::nullopt},
      {" \t\r\n ", std::nullopt},
      {"x \xff\xfe", std::nullopt},
  };
  for (const auto& row : rows)
    EXPECT_EQ(language_from_reg_output(row.output), row.expected) << row.output;
}

// A fake `reg` first on PATH answers each candidate key; the real program's absence also counts.
// A fake `reg` first on PATH; PATH is put back when the test ends.
class FakeReg : public ::testing::Test {
protected:
  void write_reg(const std::string& body) {
    bin_.add("reg", body);
    ::setenv("PATH", (bin_.dir().string() + ":" + old_path_).c_str(), 1);
  }
  talvo::test::FakePrograms bin_;
  talvo::test::ScopedEnv path_{"PATH"};
  std::string old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
};

TEST_F(FakeReg, AsksTheMakerKeyWithTheProductLevel) {
  // Stays silent for other queries, so "fa" shows that this key and value name were asked for.
  write_reg(
      "[ \"$1 $2 $3 $4\" = 'query HKCU\\Software\\talvo\\Talvo-orvanel /v Installer Language' ] && "
      "echo '    Installer Language    REG_SZ    1065'");
  EXPECT_EQ(boot_language(std::nullopt, "example.talvo.desktop.orvanel", "Talvo-orvanel"), "fa");
}

TEST_F(FakeReg, PublisherFirstAndAForeignLanguageEndsTheSearch) {
  // 1036 has no supported language, yet the publisher's answer still decides, and the 1065 behind
  // other keys doesn't count.
  write_reg("case \"$2\" in *\\\\pub\\\\*) echo 'x REG_SZ 1036';; *) echo 'x REG_SZ 1065';; esac");
  EXPECT_EQ(boot_language("pub", "example.talvo.desktop.orvanel", "P"), "");
  // Error output alone leaves nothing to parse, so the search moves on and 1025 gives "ar".
  write_reg("case \"$2\" in *\\\\pub\\\\*) echo 'the key was not found' >&2;; *) echo 'x REG_SZ "
            "1025';; esac");
  EXPECT_EQ(boot_language("pub", "example.talvo.desktop.orvanel", "P"), "ar");
}

TEST_F(FakeReg, MissingOrFailingRegGivesNoLanguage) {
  ::setenv("PATH", bin_.dir().c_str(), 1); // no reg at all
  EXPECT_EQ(boot_language(std::nullopt, "example.talvo.desktop.orvanel", "Talvo-orvanel"), "");
  write_reg("echo garbage; exit 3");
  EXPECT_EQ(boot_language(std::nullopt, "example.talvo.desktop.orvanel", "Talvo-orvanel"), "");
}

} // namespace
} // namespace talvo
