#pragma once
// URL patterns (WHATWG URL Pattern), compiled once and matched many times.
//
// UrlPattern::compile(constructor_string) gives:
//   - a pattern when the string is a well-formed absolute constructor string;
//   - an error text when it is not: no protocol, a syntax error, a component
//     that does not canonicalize, or a regexp group "(...)" other than the
//     ones equal to ":name" or "*" (this matcher runs without regexps).
// test() never fails: an address that does not parse simply does not match.

#include "platform/url/url.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvo::url {

// The components in URL order; an index into per-component arrays.
enum class Component : std::uint8_t {
  Protocol,
  Username,
  Password,
  Hostname,
  Port,
  Pathname,
  Search,
  Hash
};
inline constexpr std::size_t kComponentCount = 8;

// The dictionary form of a pattern or of an input.
struct UrlPatternInit {
  std::optional<std::string> protocol, username, password, hostname, port, pathname, search, hash;
  std::optional<std::string> base_url;
};

struct UrlPatternOptions {
  bool ignore_case = false;
};

struct ComponentMatch {
  std::string input;
  // Group name to matched text; nullopt for a group that took no part.
  std::vector<std::pair<std::string, std::optional<std::string>>> groups;
};

struct UrlPatternResult {
  std::array<ComponentMatch, kComponentCount> components;
};

namespace detail {
struct CompiledComponent;
}

class UrlPattern {
public:
  static std::expected<UrlPattern, std::string> compile(std::string_view constructor_string);
  // With a base for relative strings, and options.
  static std::expected<UrlPattern, std::string> compile(std::string_view constructor_string,
                                                        std::optional<std::string_view> base_url,
                                                        UrlPatternOptions options);
  static std::expected<UrlPattern, std::string> compile(const UrlPatternInit& init,
                                                        UrlPatternOptions options = {});

  bool test(const Url& url) const;
  bool test(std::string_view href) const; // parses, then tests; false when it does not parse
  const std::string& source() const;

  std::optional<UrlPatternResult> exec(const Url& url) const;
  // nullopt when the input does not parse or does not match.
  std::optional<UrlPatternResult>
  exec(std::string_view input, std::optional<std::string_view> base_url = std::nullopt) const;
  std::optional<UrlPatternResult> exec(const UrlPatternInit& input) const;

  // The normalized pattern string of one component.
  const std::string& pattern(Component component) const;
  bool has_regexp_groups() const;

  UrlPattern(const UrlPattern&);
  UrlPattern(UrlPattern&&) noexcept;
  UrlPattern& operator=(const UrlPattern&);
  UrlPattern& operator=(UrlPattern&&) noexcept;
  ~UrlPattern();

private:
  UrlPattern();
  std::optional<UrlPatternResult>
  match(const std::array<std::string, kComponentCount>& values) const;

  std::string source_;
  std::vector<detail::CompiledComponent> components_;
};

} // namespace talvo::url
