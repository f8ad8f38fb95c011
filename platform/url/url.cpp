/*
 * Parses a URL string into a UrlRecord and writes records back as text. basic_parse is a state
 * machine over the input bytes: a state either consumes the byte at p or steps p back so that the
 * next state sees it again, and text is percent-encoded as it enters the record. parse runs it on
 * a fresh Url, with an optional base that fills in what a relative input leaves out; a state
 * override starts it midway on a Url that is already prepared. The accessors, href and origin only
 * read the record.
 */
#include "platform/url/url.hpp"

#include "platform/sys/utf8.hpp"
#include "platform/url/parser.hpp"
#include "platform/url/percent_encode.hpp"

#include <algorithm>
#include <array>

namespace talvo::url {

namespace {

struct SpecialScheme {
  std::string_view name;
  // Empty for file, which is special but has no default port.
  std::optional<std::uint16_t> port;
};
constexpr std::array<SpecialScheme, 6> kSpecial{
    {{"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

} // namespace

// The comparison is exact, so scheme must be in lower case already; the parser lowers each letter
// as it collects it.
bool is_special_scheme(std::string_view scheme) {
  for (const auto& s : kSpecial)
    if (s.name == scheme) return true;
  return false;
}

// nullopt covers both an unlisted scheme and file. It compares unequal to any number, so the Port
// state keeps an explicit port for those schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  for (const auto& s : kSpecial)
    if (s.name == scheme) return s.port;
  return std::nullopt;
}

namespace detail {
namespace {

using detail::ascii_lower;
using detail::is_ascii_alnum;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;

// Stands for the end of the input. Otherwise c holds a byte, at most 0xff, so the two can't
// collide, and the ASCII letter and digit tests are false for this value.
constexpr char32_t kEof = 0xffffffff;

bool is_c0_or_space(char32_t c) {
  return c <= 0x20;
}
constexpr auto is_tab_or_newline = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };

// Accepts the "C|" spelling as well as "C:"; the Path state turns the first into the second when
// it stores the segment.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// The remaining input from p starts with a Windows drive letter.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  // The letter and colon must be a whole segment: "C:/x" starts with a drive, "C:x" does not.
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(static_cast<unsigned char>(a[i])) !=
        ascii_lower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The encoded spellings count as dots too, in either case, so "%2E" is dropped from a path just
// like ".".
bool is_single_dot(std::string_view s) {
  return s == "." || ieq(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

bool includes_credentials(const UrlRecord& url) {
  return !url.username.empty() || !url.password.empty();
}

void shorten_path(UrlRecord& url) {
  if (url.scheme == "file" && url.path.size() == 1 &&
      is_normalized_windows_drive_letter(url.path[0]))
    return;
  if (!url.path.empty()) url.path.pop_back();
}

} // namespace

// Each segment brings its own leading slash, so no segments give an empty string and a single
// empty segment gives "/".
std::string serialize_path(const UrlRecord& url) {
  if (url.opaque_path) return *url.opaque_path;
  std::string out;
  for (const auto& segment : url.path) {
    out += '/';
    out += segment;
  }
  return out;
}

// On Failure, out may already hold part of the new values: with the Host override, "h:99999"
// stores the host before the port fails. Callers that need the old record must keep a copy. An
// override that starts in Relative or RelativeSlash needs a base, as those states read it without
// a test.
ParseResult basic_parse(std::string_view raw_input, const Url* base_url, Url& out,
                        std::optional<State> state_override) {
  UrlRecord& url = out.record();
  const UrlRecord* base = base_url ? &base_url->record() : nullptr;

  // NOTE: the states run over UTF-8 bytes rather than code points. Every
  // delimiter they test is ASCII, and a byte of a non-ASCII code point is
  // percent-encoded in every set, as its code point would be; malformed
  // sequences become U+FFFD first, as decoding would make them.
  std::string owned;
  std::string_view input = raw_input;
  if (!sys::utf8_valid(input)) {
    // owned keeps the repaired bytes alive, as input is only a view and is read until the loop
    // ends.
    owned = utf8_encode(utf8_decode(input));
    input = owned;
  }
  // With an override the text is one component, whose outer spaces are part of its value, so they
  // stay.
  if (!state_override) {
    // Leading and trailing C0 controls and spaces go first.
    std::size_t begin = 0, end = input.size();
    while (begin < end && is_c0_or_space(static_cast<unsigned char>(input[begin])))
      ++begin;
    while (end > begin && is_c0_or_space(static_cast<unsigned char>(input[end - 1])))
      --end;
    input = input.substr(begin, end - begin);
  }
  if (std::any_of(input.begin(), input.end(), is_tab_or_newline)) {
    // Built in a separate string because input may be a view of owned. Tabs and newlines go from
    // the middle as well and with an override too, so "ht", a newline and "tp:" read as "http:".
    std::string stripped;
    for (char c : input)
      if (!is_tab_or_newline(c)) stripped += c;
    owned = std::move(stripped);
    input = owned;
  }

  State state = state_override.value_or(State::SchemeStart);
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // Kept in step with url.scheme; the states ask for it at nearly every byte.
  bool special = is_special_scheme(url.scheme);
  // Every scheme change in the loop goes through here; assigning url.scheme directly would leave
  // special stale, and with it the delimiters, host flavour and query set.
  auto set_scheme = [&](std::string scheme) {
    url.scheme = std::move(scheme);
    special = is_special_scheme(url.scheme);
  };
  auto remaining = [&](std::ptrdiff_t p) -> std::string_view {
    // Starts after p, so the byte at p itself is not included; past the end the result is empty.
    std::size_t from = static_cast<std::size_t>(p + 1);
    return from <= input.size() ? input.substr(from) : std::string_view();
  };
  // The byte at p and those after it up to the next one that stop() says the
  // state must see on its own; p moves to the last byte taken.
  auto take_run = [&](std::ptrdiff_t& p, auto stop) -> std::string_view {
    const auto begin = static_cast<std::size_t>(p);
    std::size_t end = begin + 1;
    while (end < input.size() && !stop(input[end]))
      ++end;
    p = static_cast<std::ptrdiff_t>(end) - 1;
    return input.substr(begin, end - begin);
  };
  auto set_host = [&](std::string_view text) -> bool {
    // The flavour depends on special, so the scheme must be settled before a host is parsed. On
    // failure url.host keeps its old value.
    auto host = parse_host(text, special ? HostFlavour::Special : HostFlavour::NotSpecial);
    if (!host) return false;
    url.host = std::move(*host);
    return true;
  };

  // p is signed because a state may set it to -1 to restart at the first byte. A "--p" in a state
  // cancels this ++p, so the next state sees the same byte.
  for (std::ptrdiff_t p = 0;; ++p) {
    const char32_t c = p < static_cast<std::ptrdiff_t>(input.size()) && p >= 0
                           ? static_cast<unsigned char>(input[static_cast<std::size_t>(p)])
                           : kEof;
    switch (state) {
    case State::SchemeStart:
      // An ASCII letter opens a scheme; anything else means there is none.
      if (is_ascii_alpha(c)) {
        buffer += static_cast<char>(ascii_lower(c));
        state = State::Scheme;
      } else if (!state_override) {
        state = State::NoScheme;
        --p;
      } else {
        return ParseResult::Failure;
      }
      break;

    case State::Scheme:
      // Collect the scheme up to ":", or start over without one.
      if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
        buffer += static_cast<char>(ascii_lower(c));
      } else if (c == ':') {
        std::string scheme = buffer;
        if (state_override) {
          // A change between special and non-special schemes is ignored: url stays as it was and
          // the result is still Ok. The two tests below refuse changes to and from file in the
          // same way.
          if (is_special_scheme(url.scheme) != is_special_scheme(scheme)) return ParseResult::Ok;
          if ((includes_credentials(url) || url.port) && scheme == "file") return ParseResult::Ok;
          if (url.scheme == "file" && url.host && url.host->kind == HostKind::Empty)
            return ParseResult::Ok;
        }
        set_scheme(std::move(scheme));
        if (state_override) {
          // The port may be the default of the new scheme: port 443 kept under http is dropped
          // when the scheme becomes https.
          if (url.port && url.port == default_port(url.scheme)) url.port.reset();
          return ParseResult::Ok;
        }
        buffer.clear();
        if (url.scheme == "file") {
          state = State::File;
        } else if (special && base && base->scheme == url.scheme) {
          state = State::SpecialRelativeOrAuthority;
        } else if (special) {
          state = State::SpecialAuthoritySlashes;
        } else if (remaining(p).starts_with('/')) {
          state = State::PathOrAuthority;
          // Skips the slash just looked at, so PathOrAuthority starts on the byte after it.
          ++p;
        } else {
          // Has to be set before OpaquePath runs, since that state appends through the optional.
          // Its presence also marks the path as opaque for serialize_path.
          url.opaque_path = "";
          state = State::OpaquePath;
        }
      } else if (!state_override) {
        buffer.clear();
        state = State::NoScheme;
        // The bytes read so far were not a scheme. For "a/b" the slash ends the attempt, and the
        // loop's ++p brings p back to 0 to read "a" as a path.
        p = -1;
      } else {
        return ParseResult::Failure;
      }
      break;

    case State::NoScheme:
      // Without a scheme only a base can make this a URL.
      if (!base || (base->opaque_path && c != '#')) return ParseResult::Failure;
      if (base->opaque_path && c == '#') {
        set_scheme(base->scheme);
        url.path = base->path;
        url.opaque_path = base->opaque_path;
        url.query = base->query;
        url.fragment = "";
        state = State::Fragment;
      } else if (base->scheme != "file") {
        state = State::Relative;
        --p;
      } else {
        state = State::File;
        --p;
      }
      break;

    case State::SpecialRelativeOrAuthority:
      // "//" starts an authority; anything else is relative to the base.
      if (c == '/' && remaining(p).starts_with('/')) {
        state = State::SpecialAuthorityIgnoreSlashes;
        ++p;
      } else {
        state = State::Relative;
        --p;
      }
      break;

    case State::PathOrAuthority:
      // A second "/" after the scheme of a non-special URL starts an authority.
      if (c == '/') {
        state = State::Authority;
      } else {
        state = State::Path;
        --p;
      }
      break;

    case State::Relative:
      // Take over the base, then replace what the input gives.
      set_scheme(base->scheme);
      if (c == '/' || (special && c == '\\')) {
        state = State::RelativeSlash;
      } else {
        url.username = base->username;
        url.password = base->password;
        url.host = base->host;
        url.port = base->port;
        url.path = base->path;
        url.opaque_path = base->opaque_path;
        url.query = base->query;
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          // Reached only when the input has a path of its own: the base's query goes, and so does
          // its last segment, so "c" against "/a/b" gives "/a/c". At the end of the input both
          // stay, so an empty input yields the base without its fragment.
          url.query.reset();
          shorten_path(url);
          state = State::Path;
          --p;
        }
      }
      break;

    case State::RelativeSlash:
      // "//" brings a new authority; a single slash keeps the base's.
      if (special && (c == '/' || c == '\\')) {
        state = State::SpecialAuthorityIgnoreSlashes;
      } else if (c == '/') {
        state = State::Authority;
      } else {
        url.username = base->username;
        url.password = base->password;
        url.host = base->host;
        url.port = base->port;
        state = State::Path;
        --p;
      }
      break;

    case State::SpecialAuthoritySlashes:
      // Expect "//" but carry on without it.
      if (c == '/' && remaining(p).starts_with('/')) {
        state = State::SpecialAuthorityIgnoreSlashes;
        ++p;
      } else {
        state = State::SpecialAuthorityIgnoreSlashes;
        --p;
      }
      break;

    case State::SpecialAuthorityIgnoreSlashes:
      // Skip any further slashes and backslashes.
      if (c != '/' && c != '\\') {
        state = State::Authority;
        --p;
      }
      break;

    case State::Authority:
      // Everything before the last "@" is the user info.
      if (c == '@') {
        // The "@" seen before turns out to be part of the user info, so it is put back in encoded
        // form. In "a:b@c:d@h" the second "@" finds "c:d" in buffer, and the password ends up as
        // "b%40c%3Ad". "%" is not in the Userinfo set, so "%40" is not encoded again.
        if (at_sign_seen) buffer.insert(0, "%40");
        at_sign_seen = true;
        for (char b : buffer) {
          if (b == ':' && !password_token_seen) {
            password_token_seen = true;
            continue;
          }
          percent_encode_byte(static_cast<unsigned char>(b), EncodeSet::Userinfo,
                              password_token_seen ? url.password : url.username);
        }
        buffer.clear();
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
        // An "@" with nothing after it has user info but no host.
        if (at_sign_seen && buffer.empty()) return ParseResult::Failure;
        p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
        buffer.clear();
        state = State::Host;
      } else {
        buffer += take_run(p, [&](char b) {
          return b == '@' || b == '/' || b == '?' || b == '#' || (special && b == '\\');
        });
      }
      break;

    case State::Host:
    case State::Hostname:
      // The host runs to ":" (outside brackets) or to the path.
      if (state_override && url.scheme == "file") {
        // A file URL has no port or user info, so its host is read by the rules of FileHost.
        --p;
        state = State::FileHost;
      } else if (c == ':' && !inside_brackets) {
        if (buffer.empty()) return ParseResult::Failure;
        if (state_override == State::Hostname) return ParseResult::Failure;
        if (!set_host(buffer)) return ParseResult::Failure;
        buffer.clear();
        state = State::Port;
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
        --p;
        if (special && buffer.empty()) return ParseResult::Failure;
        // User info or a port needs a host, so a request to empty it leaves url unchanged and
        // still returns Ok.
        if (state_override && buffer.empty() && (includes_credentials(url) || url.port))
          return ParseResult::Ok;
        if (!set_host(buffer)) return ParseResult::Failure;
        buffer.clear();
        state = State::PathStart;
        if (state_override) return ParseResult::Ok;
      } else {
        // Colons between brackets belong to an IPv6 address: in "[::1]:80" only the last one ends
        // the host. The run below stops at brackets as well as colons so that each bracket passes
        // through these two lines.
        if (c == '[') inside_brackets = true;
        if (c == ']') inside_brackets = false;
        buffer += take_run(p, [&](char b) {
          return b == ':' || b == '[' || b == ']' || b == '/' || b == '?' || b == '#' ||
                 (special && b == '\\');
        });
      }
      break;

    case State::Port:
      // Digits up to the path; the scheme's default port is dropped.
      if (is_ascii_digit(c)) {
        buffer += static_cast<char>(c);
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\') ||
                 state_override) {
        if (!buffer.empty()) {
          std::uint32_t port = 0;
          for (char d : buffer) {
            port = port * 10 + static_cast<std::uint32_t>(d - '0');
            // Tested after every digit, so port is at most 65535 before the next step and 655359
            // after it; no number of digits can overflow 32 bits.
            if (port > 65535) return ParseResult::Failure;
          }
          if (default_port(url.scheme) == port)
            url.port.reset();
          else
            url.port = static_cast<std::uint16_t>(port);
          buffer.clear();
          if (state_override) return ParseResult::Ok;
        }
        // With an override any other byte ends the number, so "8080x" has already returned with
        // 8080. Text without a leading digit comes here and fails.
        if (state_override) return ParseResult::Failure;
        state = State::PathStart;
        --p;
      } else {
        return ParseResult::Failure;
      }
      break;

    case State::File:
      // file: URLs always have a host, possibly empty.
      set_scheme("file");
      url.host = Host{HostKind::Empty, ""};
      if (c == '/' || c == '\\') {
        state = State::FileSlash;
      } else if (base && base->scheme == "file") {
        url.host = base->host;
        url.path = base->path;
        url.query = base->query;
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          url.query.reset();
          if (!starts_with_windows_drive_letter(input.substr(static_cast<std::size_t>(p))))
            shorten_path(url);
          else
            url.path.clear();
          state = State::Path;
          --p;
        }
      } else {
        state = State::Path;
        --p;
      }
      break;

    case State::FileSlash:
      // "//" brings a file host; one slash keeps the base's host and drive.
      if (c == '/' || c == '\\') {
        state = State::FileHost;
      } else {
        if (base && base->scheme == "file") {
          url.host = base->host;
          if (!starts_with_windows_drive_letter(input.substr(static_cast<std::size_t>(p))) &&
              !base->path.empty() && is_normalized_windows_drive_letter(base->path[0]))
            url.path.push_back(base->path[0]);
        }
        state = State::Path;
        --p;
      }
      break;

    case State::FileHost:
      // A drive letter here is a path; "localhost" is the empty host.
      if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --p;
        if (!state_override && is_windows_drive_letter(buffer)) {
          state = State::Path;
        } else if (buffer.empty()) {
          url.host = Host{HostKind::Empty, ""};
          if (state_override) return ParseResult::Ok;
          state = State::PathStart;
        } else {
          if (!set_host(buffer)) return ParseResult::Failure;
          if (url.host->serialized == "localhost") url.host = Host{HostKind::Empty, ""};
          if (state_override) return ParseResult::Ok;
          buffer.clear();
          state = State::PathStart;
        }
      } else {
        buffer += static_cast<char>(c);
      }
      break;

    case State::PathStart:
      // Special URLs always have a path; others start one if given.
      if (special) {
        state = State::Path;
        if (c != '/' && c != '\\') --p;
      } else if (!state_override && c == '?') {
        url.query = "";
        state = State::Query;
      } else if (!state_override && c == '#') {
        url.fragment = "";
        state = State::Fragment;
      } else if (c != kEof) {
        state = State::Path;
        if (c != '/') --p;
      } else if (state_override && !url.host) {
        // Without a host an empty path is stored as one empty segment.
        url.path.emplace_back();
      }
      break;

    case State::Path: {
      // Segments end at "/" (and "\" when special); dot segments resolve.
      const bool slash = c == '/' || (special && c == '\\');
      // With an override "?" and "#" are ordinary path bytes, and the Path set encodes them as
      // "%3F" and "%23".
      if (c == kEof || slash || (!state_override && (c == '?' || c == '#'))) {
        std::string segment = std::move(buffer);
        if (is_double_dot(segment)) {
          shorten_path(url);
          // A final dot segment leaves a trailing slash: "/a/b/.." becomes "/a/". When a slash
          // follows, the next segment fills that place, so "/a/b/../c" becomes "/a/c".
          if (!slash) url.path.emplace_back();
        } else if (is_single_dot(segment) && !slash) {
          url.path.emplace_back();
        } else if (!is_single_dot(segment)) {
          // Only the first segment of a file path can be a drive; later ones keep their "|".
          if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(segment))
            segment[1] = ':';
          url.path.push_back(std::move(segment));
        }
        buffer.clear();
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        }
      } else {
        const auto run = take_run(p, [&](char b) {
          return b == '/' || (special && b == '\\') || (!state_override && (b == '?' || b == '#'));
        });
        percent_encode_bytes(run, EncodeSet::Path, buffer);
      }
      break;
    }

    case State::OpaquePath:
      // Everything up to "?" or "#" is the opaque path.
      if (c == '?') {
        url.query = "";
        state = State::Query;
      } else if (c == '#') {
        url.fragment = "";
        state = State::Fragment;
      } else if (c != kEof) {
        // An override that starts here needs url.opaque_path to hold a value, since the text is
        // appended to it.
        const auto run = take_run(p, [](char b) { return b == '?' || b == '#'; });
        percent_encode_bytes(run, EncodeSet::C0Control, *url.opaque_path);
      }
      break;

    case State::Query:
      // Up to "#". NOTE: encoded byte by byte as it comes, which is what
      // encoding the whole of it as UTF-8 at the end gives.
      if (!url.query) url.query = "";
      // With an override "#" is data, and both query sets encode it as "%23".
      if ((!state_override && c == '#') || c == kEof) {
        if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        }
      } else {
        const auto run = take_run(p, [&](char b) { return !state_override && b == '#'; });
        percent_encode_bytes(run, special ? EncodeSet::SpecialQuery : EncodeSet::Query, *url.query);
      }
      break;

    case State::Fragment:
      // The rest of the input.
      if (c != kEof) {
        if (!url.fragment) url.fragment = "";
        // stop is false for every byte, so one run takes all that is left. A further "#" is not in
        // the Fragment set and stays as it is.
        percent_encode_bytes(take_run(p, [](char) { return false; }), EncodeSet::Fragment,
                             *url.fragment);
      }
      break;
    }
    // Checked after the state has run. A state that stepped back from the end leaves p below the
    // size, so the next state still gets to see kEof and can finish its part.
    if (p >= static_cast<std::ptrdiff_t>(input.size())) break;
  }
  return ParseResult::Ok;
}

} // namespace detail

std::optional<Url> parse(std::string_view input, const Url* base) {
  Url url;
  // A failed parse drops the local Url, so callers don't see a partly filled record.
  if (detail::basic_parse(input, base, url, std::nullopt) != detail::ParseResult::Ok)
    return std::nullopt;
  return url;
}

const std::string& Url::scheme() const {
  return record_.scheme;
}
std::string Url::protocol() const {
  return record_.scheme + ":";
}
const std::string& Url::username() const {
  return record_.username;
}
const std::string& Url::password() const {
  return record_.password;
}

std::optional<std::string> Url::host() const {
  if (!record_.host) return std::nullopt;
  return record_.host->serialized;
}

std::string Url::hostname() const {
  return record_.host ? record_.host->serialized : std::string();
}
std::optional<std::uint16_t> Url::port() const {
  return record_.port;
}
std::string Url::pathname() const {
  return detail::serialize_path(record_);
}
std::optional<std::string> Url::query() const {
  return record_.query;
}
std::optional<std::string> Url::fragment() const {
  return record_.fragment;
}

std::string Url::search() const {
  if (!record_.query || record_.query->empty()) return "";
  return "?" + *record_.query;
}

std::string Url::hash() const {
  if (!record_.fragment || record_.fragment->empty()) return "";
  return "#" + *record_.fragment;
}

bool Url::has_opaque_path() const {
  return record_.opaque_path.has_value();
}
bool Url::is_special() const {
  return is_special_scheme(record_.scheme);
}
bool Url::includes_credentials() const {
  return detail::includes_credentials(record_);
}

std::string Url::host_and_port() const {
  std::string out = hostname();
  if (record_.host && record_.port) out += ":" + std::to_string(*record_.port);
  return out;
}

std::string Url::href() const {
  std::string out = record_.scheme + ":";
  if (record_.host) {
    out += "//";
    if (includes_credentials()) {
      out += record_.username;
      // A password without a username still gets its colon: ":p@".
      if (!record_.password.empty()) out += ":" + record_.password;
      out += '@';
    }
    out += record_.host->serialized;
    if (record_.port) out += ":" + std::to_string(*record_.port);
  }
  // A path starting with an empty segment would read back as a host.
  if (!record_.host && !record_.opaque_path && record_.path.size() > 1 && record_.path[0].empty())
    out += "/.";
  out += detail::serialize_path(record_);
  if (record_.query) out += "?" + *record_.query;
  if (record_.fragment) out += "#" + *record_.fragment;
  return out;
}

std::string Url::origin() const {
  const std::string& s = record_.scheme;
  if (s == "blob") {
    auto inner = parse(pathname());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  // file is special but left out here, so its origin is the string "null", like that of any scheme
  // not listed.
  if (s == "ftp" || s == "http" || s == "https" || s == "ws" || s == "wss") {
    std::string out = s + "://" + hostname();
    if (record_.port) out += ":" + std::to_string(*record_.port);
    return out;
  }
  return "null";
}

} // namespace talvo::url
