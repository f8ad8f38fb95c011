#include "config/app_config.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace talvo::config {
namespace {

TEST(ConfigPackage, VersionReadsBackAsOneZeroZero) {
  const PackageInfo& info = package_info();
  EXPECT_EQ(info.name, "Talvo-orvanel");
  EXPECT_EQ(info.version, (SemVer{1, 0, 0, "", ""}));
  EXPECT_TRUE(info.version.pre.empty());
  EXPECT_TRUE(info.version.build.empty());
  EXPECT_EQ(info.authors, "Talvo");
  EXPECT_EQ(info.description, "Talvo desktop standalone \xE2\x80\x94 orvanel"); // U+2014
  EXPECT_EQ(info.build_package_name, "talvo_orvanel");
}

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
    if (v && r.ok) {
      EXPECT_EQ(*v, r.want) << r.text;
    }
  }
}

TEST(ConfigValues, IdentityAndSecuritySettings) {
  EXPECT_EQ(kProductName, "Talvo-orvanel");
  EXPECT_EQ(kVersion, "1.0.0");
  // Four segments, the second of which stands in for the absent publisher.
  std::string id(kIdentifier);
  std::vector<std::string> segs;
  for (size_t s = 0, d;; s = d + 1) {
    d = id.find('.', s);
    segs.push_back(id.substr(s, d == std::string::npos ? d : d - s));
    if (d == std::string::npos) break;
  }
  ASSERT_EQ(segs.size(), 4u) << id;
  EXPECT_EQ(segs[1], "talvo");
  EXPECT_EQ(segs[2], "desktop");
  EXPECT_EQ(segs[3], "orvanel");
  EXPECT_FALSE(kPublisher.has_value());
  EXPECT_FALSE(kContentSecurityPolicy.has_value());
  EXPECT_EQ(kDeclaredWindows, 0u);
  EXPECT_TRUE(kGlobalPageApi);
  EXPECT_FALSE(kFreezePrototype);
  EXPECT_EQ(kFrontendDist, "../dist-stub");
}

TEST(ConfigValues, BundleIconsExistInOrder) {
  const char* want[] = {"32x32.png", "128x128.png", "128x128@2x.png", "icon.png", "icon.ico"};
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
