#pragma once
// The basic URL parser with a state override, for the URL pattern
// canonicalizers, which parse one component into a prepared URL.

#include "platform/url/url.hpp"

#include <optional>
#include <string_view>

namespace talvo::url::detail {

// The parser's states, in the order the standard lists them.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Hostname,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

enum class ParseResult { Ok, Failure };

// Runs the parser on input into url; with an override, starts in that state
// and stops where the standard says a setter stops.
ParseResult basic_parse(std::string_view input, const Url* base, Url& url,
                        std::optional<State> state_override);

// The path serialization of a URL record.
std::string serialize_path(const UrlRecord& url);

} // namespace talvo::url::detail
