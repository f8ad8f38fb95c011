// The shell as a packager installs it: the staged tree of `cmake --install`, and the signed
// Debian package, checked by the tools that read them (desktop-file-validate, dpkg-deb, apt)
// and by the shell's own installer check.
#include "platform/process/process.hpp"
#include "src/main/installer_signature.hpp"
#include "tests/support/files.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <talvo/settings.hpp>
#include <unistd.h>

namespace talvo::test {
namespace {

namespace fs = std::filesystem;
const std::string kId = TALVO_IDENTIFIER_TEXT;

process::Output run(std::vector<std::string> argv) {
  process::Command cmd{argv.front(), {argv.begin() + 1, argv.end()}};
  cmd.out = process::Stdio::Capture;
  cmd.err = process::Stdio::Capture;
  auto r = process::run(cmd);
  EXPECT_TRUE(r) << argv.front() << ": " << r.error();
  return r ? *r : process::Output{};
}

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

std::string dpkg_architecture() {
  auto r = run({"dpkg", "--print-architecture"});
  while (!r.out.empty() && r.out.back() == '\n')
    r.out.pop_back();
  return r.out;
}

TEST(Install, LaysOutTheBinaryTheDesktopEntryAndTheIcons) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  auto install = run({"env", "DESTDIR=" + root.string(), TALVO_CMAKE, "--install", TALVO_BUILD_DIR,
                      "--prefix", "/usr"});
  ASSERT_EQ(install.exit_code, 0) << install.err;

  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) files.insert(fs::relative(e.path(), root).string());
  const std::string icons = "usr/share/icons/hicolor/";
  EXPECT_EQ(files, (std::set<std::string>{
                       "usr/bin/talvo-orvanel",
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
  auto valid = run({"desktop-file-validate", entry.string()});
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
  const fs::path out = tmp.path() / "out";
  const std::string key = (fixtures_dir() / "installer-ed25519.key").string();
  auto cpack =
      run({"env", "TALVO_INSTALLER_SIGNING_KEY=" + key, TALVO_CPACK, "-G", "DEB", "--config",
           std::string(TALVO_BUILD_DIR) + "/CPackConfig.cmake", "-B", out.string()});
  ASSERT_EQ(cpack.exit_code, 0) << cpack.out << cpack.err;
  const auto debs = packages(out);
  ASSERT_EQ(debs.size(), 1u) << cpack.out;
  const fs::path deb = debs.front();
  EXPECT_EQ(deb.filename(), "talvo-orvanel_" + std::string(TALVO_VERSION_TEXT) + "_" +
                                dpkg_architecture() + ".deb");

  // The check the self-update runs before it starts an installer, with this build's key.
  EXPECT_TRUE(installer_signature::verify(deb, settings::kInstallerPublisherKey));

  auto field = [&](const std::string& name) {
    auto r = run({"dpkg-deb", "--field", deb.string(), name});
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
  auto info = run({"dpkg-deb", "--info", deb.string()});
  EXPECT_EQ(info.exit_code, 0) << info.err;
  auto contents = run({"dpkg-deb", "--contents", deb.string()});
  EXPECT_NE(contents.out.find("./usr/bin/talvo-orvanel"), std::string::npos) << contents.out;
  EXPECT_NE(contents.out.find("./usr/share/applications/" + kId + ".desktop"), std::string::npos);

  // A simulated install needs no root: apt only reads its lists and the package.
  auto apt = run({"apt-get", "--simulate", "install", deb.string()});
  EXPECT_EQ(apt.exit_code, 0) << apt.out << apt.err;
  EXPECT_NE(apt.out.find("Inst talvo-orvanel"), std::string::npos) << apt.out;
}

// A key that cannot sign fails the packaging; it never leaves an unsigned package that looks
// like a signed one.
TEST(Package, SigningFailureFailsThePackaging) {
  TempDir tmp;
  auto cpack = run({"env", "TALVO_INSTALLER_SIGNING_KEY=" + (tmp.path() / "missing.pem").string(),
                    TALVO_CPACK, "-G", "DEB", "--config",
                    std::string(TALVO_BUILD_DIR) + "/CPackConfig.cmake", "-B",
                    (tmp.path() / "out").string()});
  EXPECT_NE(cpack.exit_code, 0) << cpack.out;
  EXPECT_EQ(packages(tmp.path() / "out"), std::vector<fs::path>{});
}

} // namespace
} // namespace talvo::test
