#pragma once
// URLs as the WHATWG URL Standard parses and serializes them.
//
// parse(input, base) gives:
//   - a Url when the input parses (validation errors never fail a parse);
//   - nullopt when it is not a URL: no scheme and no usable base, a bad host
//     (forbidden code points, IDNA failure, bad IPv4 or IPv6), a port above
//     65535, or a special URL without a host.

#include "platform/url/host.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::url {

namespace detail {
// The URL record; the parser and the pattern canonicalizers write to it.
struct UrlRecord {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<Host> host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> path; // segments, when the path is not opaque
  std::optional<std::string> opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};
} // namespace detail

class Url {
public:
  std::string href() const;          // the serialization
  std::string origin() const;        // ASCII serialization of the origin, "null" for opaque
  const std::string& scheme() const; // lower case, without ":"
  std::string protocol() const;      // scheme + ":"
  const std::string& username() const;
  const std::string& password() const;
  std::optional<std::string>
  host() const;                 // the serialized host (no port); nullopt when the URL has none
  std::string hostname() const; // host or ""
  std::optional<std::uint16_t> port() const; // nullopt when absent or default
  std::string pathname() const;
  std::optional<std::string> query() const;    // without "?"
  std::optional<std::string> fragment() const; // without "#"
  std::string search() const;                  // "" or "?" + query
  std::string hash() const;                    // "" or "#" + fragment
  bool has_opaque_path() const;
  bool is_special() const;

  // host() and ":" + port when there is one: the URL API's host.
  std::string host_and_port() const;
  bool includes_credentials() const;

  const detail::UrlRecord& record() const { return record_; }
  detail::UrlRecord& record() { return record_; }

private:
  detail::UrlRecord record_;
};

std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme, nullopt for "file" and others.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

} // namespace talvo::url
