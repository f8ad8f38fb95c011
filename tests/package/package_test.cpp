// The shell as a packager builds and installs it: a plain configure on a machine without the
// test packages, the staged tree of `cmake --install`, and the signed Debian package, checked
// by the tools that read them (desktop-file-validate, dpkg-deb, apt, man, lintian) and by the
// shell's own installer check.
#include "platform/process/process.hpp"
#include "src/main/installer_signature.hpp"
#include "tests/support/files.hpp"
#include "tests/support/run_captured.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <talvo/settings.hpp>
#include <unistd.h>

namespace talvo::test {
namespace {

namespace fs = std::filesystem;
const std::string kId = TALVO_IDENTIFIER_TEXT;

// Width and height from a PNG file's header chunk; {0, 0} when it is no PNG.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& file) {
  const std::string bytes = read_text(file).substr(0, 24);
  if (bytes.size() < 24 || bytes.substr(1, 3) != "PNG" || bytes.substr(12, 4) != "IHDR")
    return {0, 0};
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
      v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

// The "key=value" lines of the desktop entry's main group.
std::map<std::string, std::string> desktop_entry(const fs::path& file) {
  std::map<std::string, std::string> keys;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (auto eq = line.find('='); eq != std::string::npos)
      keys[line.substr(0, eq)] = line.substr(eq + 1);
  return keys;
}

// The .deb files at the top of CPack's output folder, where it puts the finished packages.
std::vector<fs::path> packages(const fs::path& dir) {
  std::vector<fs::path> found;
  if (!fs::exists(dir)) return found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".deb") found.push_back(e.path());
  return found;
}

// The package that CPack makes from this build into `out`, signed with `key` unless it is empty.
process::Output make_package(const fs::path& out, const std::string& key) {
  return run_captured({"env", "TALVO_INSTALLER_SIGNING_KEY=" + key, TALVO_CPACK, "-G", "DEB",
                       "--config", std::string(TALVO_BUILD_DIR) + "/CPackConfig.cmake", "-B",
                       out.string()});
}

std::string fixture_key() {
  return (fixtures_dir() / "installer-ed25519.key").string();
}

// The signed package of this build, made in `out`; empty when CPack fails (and the test fails).
fs::path signed_package(const fs::path& out) {
  auto cpack = make_package(out, fixture_key());
  EXPECT_EQ(cpack.exit_code, 0) << cpack.out << cpack.err;
  const auto debs = packages(out);
  EXPECT_EQ(debs.size(), 1u) << cpack.out;
  return debs.size() == 1 ? debs.front() : fs::path{};
}

// The lines of `text` that begin with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, std::string_view prefix) {
  std::vector<std::string> found;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(prefix)) found.push_back(line);
  return found;
}

// A comma-separated control field as its entries.
std::set<std::string> field_entries(std::string value) {
  std::set<std::string> entries;
  std::istringstream in(value);
  std::string entry;
  while (std::getline(in, entry, ',')) {
    entry.erase(0, entry.find_first_not_of(' '));
    entry.erase(entry.find_last_not_of(' ') + 1);
    entries.insert(entry);
  }
  return entries;
}

bool on_path(const std::string& program) {
  return run_captured({"sh", "-c", "command -v " + program}).exit_code == 0;
}

std::string dpkg_architecture() {
  auto r = run_captured({"dpkg", "--print-architecture"});
  while (!r.out.empty() && r.out.back() == '\n')
    r.out.pop_back();
  return r.out;
}

TEST(Install, LaysOutTheBinaryTheDesktopEntryAndTheIcons) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  auto install = run_captured({"env", "DESTDIR=" + root.string(), TALVO_CMAKE, "--install",
                               TALVO_BUILD_DIR, "--prefix", "/usr"});
  ASSERT_EQ(install.exit_code, 0) << install.err;

  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) files.insert(fs::relative(e.path(), root).string());
  const std::string icons = "usr/share/icons/hicolor/";
  EXPECT_EQ(files, (std::set<std::string>{
                       "usr/bin/talvo-orvanel",
                       "usr/share/man/man1/talvo-orvanel.1.gz",
                       "usr/share/doc/talvo-orvanel/copyright",
                       "usr/share/doc/talvo-orvanel/changelog.gz",
                       "usr/share/lintian/overrides/talvo-orvanel",
                       "usr/share/applications/" + kId + ".desktop",
                       icons + "32x32/apps/" + kId + ".png",
                       icons + "128x128/apps/" + kId + ".png",
                       icons + "256x256/apps/" + kId + ".png",
                       icons + "512x512/apps/" + kId + ".png",
                   }));
  EXPECT_EQ(::access((root / "usr/bin/talvo-orvanel").c_str(), X_OK), 0);

  // Each icon is as large as the folder it is in says.
  for (const auto& f : files) {
    if (!f.starts_with(icons)) continue;
    const std::string dir = f.substr(icons.size(), f.find('/', icons.size()) - icons.size());
    const auto [w, h] = png_size(root / f);
    EXPECT_EQ(std::to_string(w) + "x" + std::to_string(h), dir) << f;
  }

  const fs::path entry = root / "usr/share/applications" / (kId + ".desktop");
  auto valid = run_captured({"desktop-file-validate", entry.string()});
  EXPECT_EQ(valid.exit_code, 0);
  EXPECT_EQ(valid.out + valid.err, ""); // not even a hint
  const auto keys = desktop_entry(entry);
  EXPECT_EQ(keys.at("Name"), "Orvanel");
  EXPECT_EQ(keys.at("Name[fa]"), "\u0627\u0648\u0631\u0627\u0646\u0644");
  EXPECT_EQ(keys.at("Icon"), kId);
  EXPECT_EQ(keys.at("Exec"), "talvo-orvanel"); // the installed binary, found on PATH
  EXPECT_NE(keys.at("Categories").find("Science;"), std::string::npos);
}

TEST(Package, SignedDebPassesTheShellsCheckAndInstalls) {
  TempDir tmp;
  const fs::path deb = signed_package(tmp.path() / "out");
  ASSERT_FALSE(deb.empty());
  EXPECT_EQ(deb.filename(), "talvo-orvanel_" + std::string(TALVO_VERSION_TEXT) + "_" +
                                dpkg_architecture() + ".deb");

  // The check the self-update runs before it starts an installer, with this build's key.
  EXPECT_TRUE(installer_signature::verify(deb, settings::kInstallerPublisherKey));

  auto field = [&](const std::string& name) {
    auto r = run_captured({"dpkg-deb", "--field", deb.string(), name});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  };
  EXPECT_EQ(field("Package"), "talvo-orvanel");
  EXPECT_EQ(field("Version"), TALVO_VERSION_TEXT);
  EXPECT_EQ(field("Architecture"), dpkg_architecture());
  EXPECT_EQ(field("Maintainer"), "Talvo <desktop@" + std::string(settings::kMakerDomain) + ">");
  EXPECT_TRUE(field("Description").starts_with("Talvo desktop standalone \u2014 orvanel"));
  // Worked out from the binary's libraries, not written by hand.
  const std::string depends = field("Depends");
  for (const char* lib : {"libwebkit2gtk-4.1-0", "libgtk-3-0", "libsecret-1-0", "libcurl4"})
    EXPECT_NE(depends.find(lib), std::string::npos) << lib << " in " << depends;
  // The programs and services that the shell starts or talks to, which no library names:
  // xdg-open for the self-update's installer; the speech program, the Secret Service and the
  // offline page's emoji font, without which the shell still runs.
  EXPECT_TRUE(field_entries(depends).contains("xdg-utils")) << depends;
  EXPECT_EQ(
      field_entries(field("Recommends")),
      (std::set<std::string>{"speech-dispatcher", "gnome-keyring", "fonts-noto-color-emoji"}));
  auto info = run_captured({"dpkg-deb", "--info", deb.string()});
  EXPECT_EQ(info.exit_code, 0) << info.err;
  auto contents = run_captured({"dpkg-deb", "--contents", deb.string()});
  EXPECT_NE(contents.out.find("./usr/bin/talvo-orvanel"), std::string::npos) << contents.out;
  EXPECT_NE(contents.out.find("./usr/share/applications/" + kId + ".desktop"), std::string::npos);

  // A simulated install needs no root: apt only reads its lists and the package.
  auto apt = run_captured({"apt-get", "--simulate", "install", deb.string()});
  EXPECT_EQ(apt.exit_code, 0) << apt.out << apt.err;
  EXPECT_NE(apt.out.find("Inst talvo-orvanel"), std::string::npos) << apt.out;
}

// A key that cannot sign fails the packaging; it never leaves an unsigned package that looks
// like a signed one, neither its own nor the one of an earlier run in the same folder.
TEST(Package, SigningFailureFailsThePackagingAndLeavesNoPackage) {
  TempDir tmp;
  const fs::path out = tmp.path() / "out";
  auto earlier = make_package(out, "");
  ASSERT_EQ(earlier.exit_code, 0) << earlier.out << earlier.err;
  ASSERT_EQ(packages(out).size(), 1u) << earlier.out;

  auto cpack = make_package(out, (tmp.path() / "missing.pem").string());
  EXPECT_NE(cpack.exit_code, 0) << cpack.out;
  EXPECT_EQ(packages(out), std::vector<fs::path>{});
}

// What lintian asks of every package beside its files: a stripped binary, the copyright file
// in the machine-readable format, a changelog of this version, and a manual page that renders.
TEST(Package, DebHoldsAStrippedBinaryItsDocumentsAndAManualPage) {
  TempDir tmp;
  const fs::path deb = signed_package(tmp.path() / "out");
  ASSERT_FALSE(deb.empty());
  const fs::path root = tmp.path() / "root";
  auto extract = run_captured({"dpkg-deb", "--extract", deb.string(), root.string()});
  ASSERT_EQ(extract.exit_code, 0) << extract.err;

  auto sections = run_captured(
      {"readelf", "--section-headers", "--wide", (root / "usr/bin/talvo-orvanel").string()});
  ASSERT_EQ(sections.exit_code, 0) << sections.err;
  EXPECT_EQ(sections.out.find(".symtab"), std::string::npos) << sections.out;
  EXPECT_EQ(sections.out.find(".debug_"), std::string::npos) << sections.out;

  const fs::path doc = root / "usr/share/doc/talvo-orvanel";
  const std::string copyright = read_text(doc / "copyright");
  EXPECT_TRUE(copyright.starts_with(
      "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
      << copyright;
  for (const char* line :
       {"\nFiles: *\n", "\nCopyright: 2025 Talvo\n", "\n © 2025 Talvo. All rights reserved.\n"})
    EXPECT_NE(copyright.find(line), std::string::npos) << line << " in\n" << copyright;

  // The changelog as dpkg reads it: its newest entry is this version, by the maintainer.
  auto changelog = run_captured({"sh", "-c", "gzip -dc \"$1\" | dpkg-parsechangelog -l -", "sh",
                                 (doc / "changelog.gz").string()});
  EXPECT_EQ(changelog.exit_code, 0) << changelog.err;
  EXPECT_EQ(lines_starting(changelog.out, "Version: "),
            std::vector<std::string>{"Version: " + std::string(TALVO_VERSION_TEXT)});
  EXPECT_EQ(lines_starting(changelog.out, "Maintainer: "),
            std::vector<std::string>{"Maintainer: Talvo <desktop@" +
                                     std::string(settings::kMakerDomain) + ">"});

  // man reads it without a warning, and it tells what a user of the command line needs.
  const std::string page = (root / "usr/share/man/man1/talvo-orvanel.1.gz").string();
  auto checked = run_captured({"man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page});
  EXPECT_EQ(checked.exit_code, 0);
  EXPECT_EQ(checked.err, "");
  auto shown =
      run_captured({"env", "LC_ALL=C.UTF-8", "MANWIDTH=100", "man", "-E", "ascii", "-l", page});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  // The words as a reader sees them, whatever the filling and justification put between them.
  std::string text;
  for (char c : shown.out)
    if (!std::isspace(static_cast<unsigned char>(c)))
      text += c;
    else if (!text.empty() && text.back() != ' ')
      text += ' ';
  for (const std::string& phrase : std::vector<std::string>{
           "talvo-orvanel [start-address]", "--talvo-signin-state", "--talvo-signout",
           "\"shared sign-in: signed in\"", "\"shared sign-in: signed out\"",
           "\"shared sign-in: signed out (record removed)\"",
           "\"shared sign-in: signed out (no record)\"", "\"shared sign-in: sign-out failed (",
           "TALVO_SIGNIN_DIR", "https_proxy", "no_proxy",
           "https://" + std::string(settings::kAppHost) + "/app/orvanel"})
    EXPECT_NE(text.find(phrase), std::string::npos) << phrase << " in\n" << shown.out;
  const auto exit_from = text.find(" EXIT STATUS ");
  const auto exit_to = text.find(" ENVIRONMENT ");
  ASSERT_NE(exit_from, std::string::npos) << shown.out;
  ASSERT_NE(exit_to, std::string::npos) << shown.out;
  const std::string statuses = text.substr(exit_from, exit_to - exit_from) + " ";
  for (const char* status : {" 0 ", " 1 ", " 2 ", " 101 "})
    EXPECT_NE(statuses.find(status), std::string::npos)
        << "exit status" << status << "in" << statuses;
}

// lintian finds no error and no warning in the signed package; the one thing it is told to
// pass over is the signature member, which the self-update needs.
TEST(Package, LintianFindsNoErrorOrWarning) {
  ASSERT_TRUE(on_path("lintian")) << "lintian is not installed (scripts/deps --test installs it)";
  TempDir tmp;
  const fs::path deb = signed_package(tmp.path() / "out");
  ASSERT_FALSE(deb.empty());

  auto lintian = run_captured({"lintian", "--fail-on", "error,warning", deb.string()});
  EXPECT_EQ(lintian.exit_code, 0) << lintian.out << lintian.err;
  EXPECT_EQ(lines_starting(lintian.out, "E: "), std::vector<std::string>{}) << lintian.out;
  EXPECT_EQ(lines_starting(lintian.out, "W: "), std::vector<std::string>{}) << lintian.out;

  auto overrides = run_captured({"lintian", "--show-overrides", deb.string()});
  const auto passed_over = lines_starting(overrides.out, "O: ");
  ASSERT_EQ(passed_over.size(), 1u) << overrides.out;
  EXPECT_TRUE(
      passed_over.front().starts_with("O: talvo-orvanel: misplaced-extra-member-in-deb _talvosig "))
      << passed_over.front();
}

// The README's plain build on a machine that has the build packages and none of the test and
// benchmark ones: the configure leaves the tests and benchmarks out and says why, and asking
// for the tests there fails.
TEST(PlainBuild, ConfiguresWithoutTheTestPackages) {
  TempDir tmp;
  const std::string hide = std::string(TALVO_SOURCE_DIR) + "/tests/package/without-test-packages";
  auto configure = [&](const std::string& dir, std::vector<std::string> extra) {
    std::vector<std::string> argv{hide,
                                  TALVO_CMAKE,
                                  "-S",
                                  TALVO_SOURCE_DIR,
                                  "-B",
                                  (tmp.path() / dir).string(),
                                  "-G",
                                  "Ninja",
                                  "-DCMAKE_BUILD_TYPE=Release"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_captured(argv);
  };

  auto plain = configure("plain", {});
  ASSERT_EQ(plain.exit_code, 0) << plain.out << plain.err;
  EXPECT_NE(plain.out.find("-- Tests: not built, missing GTest, cpp-httplib"), std::string::npos)
      << plain.out;
  EXPECT_NE(plain.out.find("-- Benchmarks: not built, missing benchmark"), std::string::npos)
      << plain.out;
  // The shell is there to build, the tests are not.
  const std::string ninja = read_text(tmp.path() / "plain/build.ninja");
  EXPECT_NE(ninja.find("src/talvo-orvanel"), std::string::npos);
  EXPECT_EQ(ninja.find("package_tests"), std::string::npos);

  auto required = configure("required", {"-DTALVO_BUILD_TESTS=ON"});
  EXPECT_NE(required.exit_code, 0) << required.out;
  EXPECT_NE(required.err.find("GTest"), std::string::npos) << required.err;
}

} // namespace
} // namespace talvo::test
