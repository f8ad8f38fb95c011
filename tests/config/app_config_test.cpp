/*
 * Checks parse_semver against a table of accepted and rejected version texts, and kBundleIcons
 * against both a fixed order of names and the icon files present in the source tree.
 */
#include "config/app_config.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace talvo::config {
namespace {

TEST(ConfigPackage, SemVerParsing) {
  struct Row {
    const char* text;
    bool ok;
    SemVer want;
  };
  const Row rows[] = {
      {"1.0.0", true, {1, 0, 0, "", ""}},
      {"10.20.30", true, {10, 20, 30, "", ""}},
      {"1.2.3-alpha.1+build.5", true, {1, 2, 3, "alpha.1", "build.5"}},
      {"1.2.3+001", true, {1, 2, 3, "", "001"}}, // leading zeros are fine in build metadata
      {"1.2.3-0a", true, {1, 2, 3, "0a", ""}},
      {"1.0", false, {}},
      {"1.0.0.4", false, {}},
      {"01.0.0", false, {}},
      {"1.0.0-01", false, {}},
      {"1.0.0-", false, {}},
      {"1.0.0+", false, {}},
      {"1.0.0-a..b", false, {}},
      {"1.0.x", false, {}},
      {"-1.0.0", false, {}},
      {"1.0.0-a_b", false, {}},
      {"", false, {}},
  };
  for (const Row& r : rows) {
    auto v = parse_semver(r.text);
    EXPECT_EQ(v.has_value(), r.ok) << r.text;
    // A wrong verdict has already been reported above, so the fields are compared only when a
    // value exists and was wanted; dereferencing an empty v would be undefined.
    if (v && r.ok) {
      EXPECT_EQ(*v, r.want) << r.text;
    }
  }
}

TEST(ConfigValues, BundleIconsExistInOrder) {
  const char* want[] = {"32x32.png", "128x128.png", "128x128@2x.png", "icon.png", "icon.ico"};
  // Must stop the test on another size, since the loop below indexes five entries.
  ASSERT_EQ(kBundleIcons.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(kBundleIcons[i], std::string("desktop-icons/") + want[i]);
    EXPECT_TRUE(
        std::filesystem::is_regular_file(std::filesystem::path(TALVO_SOURCE_DIR) / kBundleIcons[i]))
        << kBundleIcons[i];
  }
}

} // namespace
} // namespace talvo::config
