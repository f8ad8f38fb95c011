/*
 * Builds the session address from a ticket and a path, and cuts a full address down to what
 * follows its host.
 */
#include "shared-signin/src/url.hpp"

#include "shared-signin/src/text.hpp"

#include <talvo/settings.hpp>

namespace talvo::signin {

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Without the cast, bytes from 0x80 up could be negative and c >> 4 would no longer be an
    // index from 0 to 15.
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string session_url(std::string_view ticket, std::string_view path) {
  std::string out(settings::kServerBase);
  out += "/api/sso/session?ticket=";
  out += percent_encode(ticket);
  out += "&next=";
  out += percent_encode(path);
  return out;
}

std::string next_path(std::string_view address) {
  // trim_unicode_ws needs valid UTF-8; other bytes are kept untrimmed.
  std::string_view s = utf8_valid(address) ? trim_unicode_ws(address) : address;
  if (auto scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
  auto at = s.find_first_of("/?#");
  // An address with nothing after its host still gives a path.
  if (at == std::string_view::npos) return "/";
  std::string out(s.substr(at));
  if (out[0] == '?' || out[0] == '#') out.insert(out.begin(), '/');
  // A leading "//" would make the path a network-path reference to another host.
  std::size_t slashes = 0;
  // "///a" stops with slashes at 2, and erasing two bytes leaves "/a".
  while (slashes + 1 < out.size() && out[slashes] == '/' && out[slashes + 1] == '/')
    ++slashes;
  out.erase(0, slashes);
  return out;
}

} // namespace talvo::signin
