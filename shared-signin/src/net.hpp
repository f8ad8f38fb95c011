// The sign-in server client: four POST calls to SERVER_BASE with JSON bodies, each outcome
// mapped to one NetError.
#pragma once

#include "platform/http/http.hpp"

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace talvo::signin {

enum class NetError : int {
  Refused = 0,     // status 401 or 403
  Unavailable = 1, // not sent, no status (network, TLS, time-out), or a status not 2xx/401/403
  BadReply = 2,    // 2xx, but the body failed, timed out, is not JSON or lacks a field
};

inline constexpr std::string_view kUserAgent = "TalvoDesktop-Signin/0.1.0";

// The sign-in client: User-Agent kUserAgent, connect 4 s (the name look-up included), 8 s to
// the status, 8 s again for a 2xx body, and 16 s for all its calls together, counted from the
// first: one client serves one piece of work under device.lock. When that cannot be built, the
// default client (30 s). Stops the program with "Client::new()" only when neither can be built.
http::Client http_client();

struct RefreshedTokens {
  std::string token;         // new access token
  std::string refresh_token; // new refresh token
};

struct Session {
  std::string user_id;
  std::string token;
  std::string refresh_token;
};

// POST /api/auth/refresh {"refreshToken":...}; the reply's strings "token", "refreshToken".
std::expected<RefreshedTokens, NetError> refresh_session(http::Client& client,
                                                         std::string_view refresh_token);

// POST /api/sso/ticket with "Authorization: Bearer <access>", {"panel":"pexa-desktop"}; the
// reply's "ticket", a string of at least 16 bytes. An access token that cannot be a header
// value gives Unavailable and nothing is sent.
std::expected<std::string, NetError> request_ticket(http::Client& client, std::string_view access);

// POST /api/sso/client-session {"ticket":...}; the reply's non-empty "user"."id", "token" and
// "refreshToken".
std::expected<Session, NetError> client_session(http::Client& client, std::string_view ticket);

// POST /api/auth/logout {"everywhere":true,"refreshToken":...}; every outcome is ignored.
void send_logout(http::Client& client, std::string_view refresh_token);

// 401/403: Refused; 2xx: the body parsed as one JSON value, or BadReply; else Unavailable.
std::expected<nlohmann::json, NetError> read_reply(const http::Response& response);

} // namespace talvo::signin
