/*
 * Checks how requested labels, titles and sizes are brought to usable values, and how unsuitable
 * addresses are refused.
 */
#include "src/main/window_commands.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace talvo {
namespace {

// Characters other than ASCII letters, digits, '-' and '_' are dropped, the rest is cut to 48, and
// an empty result falls back to "talvo-game".
TEST(WindowRules, Labels) {
  struct Row {
    std::optional<std::string> in;
    std::string out;
  } rows[] = {
      {std::nullopt, "talvo-game"},
      {"", "talvo-game"},
      {"a b/c", "abc"},
      {std::string(60, 'x'), std::string(48, 'x')},
      {"/// ***", "talvo-game"},
      {"نبرد-battle_1", "-battle_1"},
      {"talvo-battle-7", "talvo-battle-7"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(window_label(r.in), r.out);
}

TEST(WindowRules, TitlesAndClamps) {
  EXPECT_EQ(default_window_title(std::nullopt), "تالوو");
  EXPECT_EQ(default_window_title(std::string()), "");
  EXPECT_EQ(clamp_size(std::nullopt, 1280, 320, 7680), 1280);
  EXPECT_EQ(clamp_size(100, 1280, 320, 7680), 320);
  EXPECT_EQ(clamp_size(10000, 1280, 320, 7680), 7680);
  EXPECT_EQ(clamp_size(-5, 800, 240, 4320), 240);
  EXPECT_EQ(clamp_size(5000, 800, 240, 4320), 4320);
  // The default serves only a missing size; NaN, which compares false with both bounds, must still
  // end at the lower one.
  EXPECT_EQ(clamp_size(std::nan(""), 800, 360, 4320), 360);
}

TEST(WindowRules, OpenAppWindowChecksTheAddressFirst) {
  EXPECT_EQ(talvo_open_app_window("not a url").error(), "bad address");
  // A plain http address gets the foreign-host refusal even on the panel host.
  EXPECT_EQ(talvo_open_app_window("http://app.talvo.example/").error(), "foreign host refused");
  EXPECT_EQ(talvo_open_app_window("https://other.example/").error(), "foreign host refused");
}

} // namespace
} // namespace talvo
