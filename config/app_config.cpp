#include "config/app_config.hpp"

#include <charconv>

namespace talvo::config {
namespace {

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated non-empty identifiers; numeric ones of the pre-release carry no leading zero.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      if (!is_ident_char(c)) return false;
      numeric = numeric && c >= '0' && c <= '9';
    }
    if (numeric_rule && numeric && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::expected<std::uint64_t, std::string> number(std::string_view s, std::string_view what) {
  if (s.empty()) return std::unexpected("semantic version: missing " + std::string(what));
  if (s.size() > 1 && s[0] == '0')
    return std::unexpected("semantic version: leading zero in " + std::string(what));
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size())
    return std::unexpected("semantic version: bad " + std::string(what));
  return v;
}

} // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false))
      return std::unexpected("semantic version: bad build metadata");
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre, true))
      return std::unexpected("semantic version: bad pre-release");
    text = text.substr(0, dash);
  }
  auto d1 = text.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos)
    return std::unexpected("semantic version: needs major.minor.patch");
  auto major = number(text.substr(0, d1), "major");
  auto minor = number(text.substr(d1 + 1, d2 - d1 - 1), "minor");
  auto patch = number(text.substr(d2 + 1), "patch");
  if (!major) return std::unexpected(major.error());
  if (!minor) return std::unexpected(minor.error());
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

const PackageInfo& package_info() {
  static const PackageInfo info{std::string(kProductName), parse_semver(kVersion).value()};
  return info;
}

} // namespace talvo::config
