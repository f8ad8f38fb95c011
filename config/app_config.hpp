// The application's configuration, fixed at build time: identity, version, icons, the stub page
// folder, the page API switch and the security settings, plus the package information.
// Nothing here is read from a file, the registry or the environment at run time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <talvo/settings.hpp>

namespace talvo::config {

inline constexpr std::string_view kProductName = "Talvo-orvanel";
inline constexpr std::string_view kVersion = "1.0.0";
// Reverse-domain form, four segments; the second one ("talvo") stands in for the publisher.
inline constexpr std::string_view kIdentifier = settings::kIdentifier;
// No publisher: the boot-language lookup falls back to the identifier's second segment.
inline constexpr std::optional<std::string_view> kPublisher = std::nullopt;
// The frontend folder of the build; its one page (pages/index.html here) becomes the asset table.
inline constexpr std::string_view kFrontendDist = "../dist-stub";
inline constexpr std::array<std::string_view, 5> kBundleIcons = {
    "desktop-icons/32x32.png", "desktop-icons/128x128.png", "desktop-icons/128x128@2x.png",
    "desktop-icons/icon.png",  "desktop-icons/icon.ico",
};
// No pre-declared windows: setup builds the main window, the window commands the others.
inline constexpr std::size_t kDeclaredWindows = 0;
// No content security policy for any page; the asset table carries no hashes.
inline constexpr std::optional<std::string_view> kContentSecurityPolicy = std::nullopt;
inline constexpr bool kGlobalPageApi = true;
inline constexpr bool kFreezePrototype = false;
// The window shell's own version text, answered by the app plugin's shell_version.
inline constexpr std::string_view kShellVersion = "talvo-shell 1.0.0";

// A semantic version (semver.org 2.0.0): major.minor.patch[-pre][+build].
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;   // empty: no pre-release
  std::string build; // empty: no build metadata
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Errors: a missing or non-numeric core number, a leading zero, an empty or malformed
// pre-release or build identifier.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name; // the product name
  SemVer version;   // parsed from kVersion
  std::string_view authors = "Talvo";
  std::string_view description = "Talvo desktop standalone \u2014 orvanel";
  std::string_view build_package_name = "talvo_orvanel";
};

// Built once, on first use; the fixed version text always parses.
const PackageInfo& package_info();

} // namespace talvo::config
