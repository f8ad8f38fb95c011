// The pure rules of the self-update commands: installer names, base64 pieces, percentages,
// the progress payload and the launch table.
#include "src/main/update.hpp"
#include "support.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>

namespace talvo::update {
namespace {

struct NameCase {
  std::string filename;
  std::string expected; // the kept name, or the error text
  bool ok;
};

TEST(UpdateRules, InstallerName) {
  const std::string n124(124, 'a');
  const NameCase cases[] = {
      {"../../x.exe", "x.exe", true},
      {"C:\\Users\\me\\Downloads\\b.EXE", "b.EXE", true},
      {"a/b\\c.deb", "c.deb", true},
      {"setup new.exe", "setupnew.exe", true},
      {"x.exe ", "x.exe", true},
      {"..x.deb..", "x.deb", true},
      {"Talvo-1.2_3.AppImage", "Talvo-1.2_3.AppImage", true},
      {"pkg.MSI", "pkg.MSI", true},
      {"-rf.deb", "-rf.deb", true},
      {"s\xc3\xa9tup.exe", "stup.exe", true},
      {n124 + ".exe", n124 + ".exe", true}, // 128 characters
      {"\xd9\x81\xd8\xa7\xd8\xb1\xd8\xb3\xdb\x8c.exe", "unsupported installer kind", false},
      {"a.tar.gz", "unsupported installer kind", false},
      {"x.exe/../y", "unsupported installer kind", false},
      {"exe", "unsupported installer kind", false},
      {n124 + "a.exe", "bad installer name", false}, // 129 characters
      {"...", "bad installer name", false},
      {"dir/", "bad installer name", false},
      {"", "bad installer name", false},
      {"  \t", "bad installer name", false},
  };
  for (const auto& c : cases) {
    auto r = installer_name(c.filename);
    if (c.ok) {
      ASSERT_TRUE(r) << c.filename << ": " << r.error();
      EXPECT_EQ(*r, c.expected) << c.filename;
    } else {
      ASSERT_FALSE(r) << c.filename << " gave " << *r;
      EXPECT_EQ(r.error(), c.expected) << c.filename;
    }
  }
}

TEST(UpdateRules, DecodeBase64) {
  struct Case {
    std::string in;
    std::string out;
    bool ok;
  };
  const Case cases[] = {
      {"YWJj", "abc", true},
      {"YW Jj", "abc", true},
      {"YW\nJj", "abc", true},
      {"\tY W\r\nJ j ", "abc", true},
      {"YWJj=", "abc", true},
      {"YWJj=garbage -_!", "abc", true},
      {"YQ==", "a", true},
      {"YWI=", "ab", true},
      {"YQ", "a", true},      // two symbols: one byte
      {"YWI", "ab", true},    // three symbols: two bytes
      {"YWJjZ", "abc", true}, // a lone last symbol gives nothing
      {"YR", "a", true},      // leftover bits are dropped unchecked
      {"", "", true},
      {"=", "", true},
      {"=-", "", true},
      {"+/+/", "\xfb\xff\xbf", true},
      {"YW-j", "", false},
      {"YW_j", "", false},
      {"-=", "", false},
      {"YWJj\v", "", false},
      {"YW\xc3\xa9", "", false},
      {std::string("YW\0j", 4), "", false},
  };
  for (const auto& c : cases) {
    auto r = decode_base64(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), "bad base64");
    }
  }
}

// Every length and every alignment of blanks between the four-symbol groups must give back the
// bytes, so the grouped and the symbol-by-symbol paths agree.
TEST(UpdateRules, DecodeBase64RoundTripsWithBlanksAnywhere) {
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 64; ++len) {
    std::string bytes(len, '\0');
    for (char& b : bytes)
      b = static_cast<char>(rng());
    std::string enc = test::base64(bytes);
    std::string unpadded = enc.substr(0, enc.find('='));
    ASSERT_EQ(decode_base64(enc).value(), bytes) << len;
    ASSERT_EQ(decode_base64(unpadded).value(), bytes) << len;
    for (std::size_t at = 0; at <= unpadded.size(); ++at) {
      std::string spaced = unpadded;
      spaced.insert(at, at % 2 ? "\r\n" : " ");
      ASSERT_EQ(decode_base64(spaced).value(), bytes) << len << " at " << at;
    }
  }
}

TEST(UpdateRules, ProgressPercent) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t received, total;
    std::int32_t percent;
  };
  const Case cases[] = {
      {1, 8, 13},  {199, 200, 100}, {1, 3, 33},     {2, 3, 67},        {1, 200, 1}, {0, 8, 0},
      {8, 8, 100}, {9, 8, 100},     {kMax, 1, 100}, {kMax, kMax, 100}, {5, 0, -1},  {0, 0, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(progress_percent(c.received, c.total), c.percent) << c.received << "/" << c.total;
}

TEST(UpdateRules, ProgressPayloadIsCompactInKeyOrder) {
  EXPECT_EQ(progress_payload({1, 8, 13}), R"({"received":1,"total":8,"percent":13})");
  EXPECT_EQ(progress_payload({0, 0, -1}), R"({"received":0,"total":0,"percent":-1})");
  EXPECT_EQ(progress_payload({18446744073709551615u, 18446744073709551615u, 100}),
            R"({"received":18446744073709551615,"total":18446744073709551615,"percent":100})");
}

TEST(UpdateRules, LaunchTable) {
  const std::vector<std::string> silent = {"/C", "start",   "",  "/t/update/Setup.EXE",
                                           "/S", "/UPDATE", "/R"};
  Launch exe = launch_for("/t/update/Setup.EXE");
  EXPECT_EQ(exe.program, "cmd");
  EXPECT_EQ(exe.args, silent);
  EXPECT_EQ(exe.creation_flags, 0x08000000u);

  Launch msi = launch_for("/t/a.Msi");
  EXPECT_EQ(msi.program, "cmd");
  EXPECT_EQ(msi.args.at(3), "/t/a.Msi");

  Launch app = launch_for("/t/Talvo.APPIMAGE");
  EXPECT_EQ(app.program, "/t/Talvo.APPIMAGE");
  EXPECT_TRUE(app.args.empty());

  Launch deb = launch_for("/t/talvo.deb");
  EXPECT_EQ(deb.program, "xdg-open");
  EXPECT_EQ(deb.args, std::vector<std::string>{"/t/talvo.deb"});

  // A path that is not Unicode text is opened, never run.
  Launch odd = launch_for("/t/\xff/x.AppImage");
  EXPECT_EQ(odd.program, "xdg-open");
  EXPECT_EQ(odd.args, std::vector<std::string>{"/t/\xff/x.AppImage"});
}

} // namespace
} // namespace talvo::update
