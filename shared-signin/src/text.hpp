// Small text helpers of the sign-in code.
#pragma once

#include <string_view>

namespace talvo::signin {

// True when the bytes are well-formed UTF-8.
bool utf8_valid(std::string_view text);

// The text without Unicode white space (the White_Space property) at both ends. The text must
// be valid UTF-8.
std::string_view trim_unicode_ws(std::string_view text);

// False for what the JSON parser would let pass around a value, though only SP, HT, LF and CR
// may: a NUL byte (the parser ends the text there) and a leading byte-order mark (it skips one).
bool json_framing_ok(std::string_view text);

} // namespace talvo::signin
