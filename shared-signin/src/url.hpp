// The browser hand-off address on the server's session endpoint.
#pragma once

#include <string>
#include <string_view>

namespace talvo::signin {

// SERVER_BASE + "/api/sso/session?ticket=" + percent_encode(ticket) + "&next=" +
// percent_encode(path).
std::string session_url(std::string_view ticket, std::string_view path);

// Every byte but ASCII letters, digits and "-._~" as "%" + two upper-case hex digits.
std::string percent_encode(std::string_view text);

// The path, query and fragment of an address or path, beginning with exactly one "/".
std::string next_path(std::string_view address);

} // namespace talvo::signin
