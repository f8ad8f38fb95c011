#include "shared-signin/src/net.hpp"

#include "shared-signin/src/text.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <talvo/settings.hpp>
#include <unistd.h>

namespace talvo::signin {
namespace {

using namespace std::chrono_literals;

using Json = nlohmann::json;

// Keys go in ascending byte order (the object type is an ordered map), no white space.
std::optional<std::string> compact(const Json& body) {
  try {
    return body.dump();
  } catch (const Json::exception&) {
    return std::nullopt; // text that is not UTF-8 cannot be a JSON string
  }
}

std::expected<http::Response, NetError> post(http::Client& client, std::string_view path,
                                             const Json& body,
                                             std::optional<http::Header> extra = std::nullopt,
                                             bool read_body = true) {
  auto text = compact(body);
  if (!text) return std::unexpected(NetError::Unavailable);
  http::Request req;
  req.url = std::string(settings::kServerBase) + std::string(path);
  if (extra) req.headers.push_back(std::move(*extra));
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(*text);
  req.read_body = read_body;
  auto response = client.post(req);
  if (!response) return std::unexpected(NetError::Unavailable);
  return std::move(*response);
}

std::optional<std::string> string_member(const Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

} // namespace

http::Client http_client() {
  http::Config config;
  config.connect_timeout = 4s;
  config.status_timeout = 8s;
  config.body_timeout = 8s;
  // A client serves one piece of work under device.lock, whose calls together must end well
  // before the lock counts as stale (20 s): they share the time of the longest single call.
  config.total_timeout = 16s;
  config.user_agent = std::string(kUserAgent);
  if (auto client = http::Client::build(config)) return std::move(*client);
  if (auto fallback = http::Client::build(http::Config{})) return std::move(*fallback);
  static constexpr char kFatal[] = "Client::new()\n";
  [[maybe_unused]] auto n = ::write(2, kFatal, sizeof kFatal - 1);
  std::abort();
}

std::expected<Json, NetError> read_reply(const http::Response& response) {
  if (response.status == 401 || response.status == 403) return std::unexpected(NetError::Refused);
  if (response.status < 200 || response.status > 299) return std::unexpected(NetError::Unavailable);
  if (!response.body || response.body->empty() || !json_framing_ok(*response.body))
    return std::unexpected(NetError::BadReply);
  Json value = Json::parse(*response.body, nullptr, false);
  if (value.is_discarded()) return std::unexpected(NetError::BadReply);
  return value;
}

std::expected<RefreshedTokens, NetError> refresh_session(http::Client& client,
                                                         std::string_view refresh_token) {
  auto response = post(client, "/api/auth/refresh", Json{{"refreshToken", refresh_token}});
  if (!response) return std::unexpected(response.error());
  auto reply = read_reply(*response);
  if (!reply) return std::unexpected(reply.error());
  auto token = string_member(*reply, "token");
  auto refresh = string_member(*reply, "refreshToken");
  if (!token || !refresh) return std::unexpected(NetError::BadReply);
  return RefreshedTokens{std::move(*token), std::move(*refresh)};
}

std::expected<std::string, NetError> request_ticket(http::Client& client, std::string_view access) {
  auto response = post(client, "/api/sso/ticket", Json{{"panel", "pexa-desktop"}},
                       http::Header{"Authorization", "Bearer " + std::string(access)});
  if (!response) return std::unexpected(response.error());
  auto reply = read_reply(*response);
  if (!reply) return std::unexpected(reply.error());
  auto ticket = string_member(*reply, "ticket");
  if (!ticket || ticket->size() < 16) return std::unexpected(NetError::BadReply);
  return std::move(*ticket);
}

std::expected<Session, NetError> client_session(http::Client& client, std::string_view ticket) {
  auto response = post(client, "/api/sso/client-session", Json{{"ticket", ticket}});
  if (!response) return std::unexpected(response.error());
  auto reply = read_reply(*response);
  if (!reply) return std::unexpected(reply.error());
  std::optional<std::string> user_id;
  if (reply->is_object()) {
    auto user = reply->find("user");
    if (user != reply->end()) user_id = string_member(*user, "id");
  }
  auto token = string_member(*reply, "token");
  auto refresh = string_member(*reply, "refreshToken");
  if (!user_id || user_id->empty() || !token || !refresh)
    return std::unexpected(NetError::BadReply);
  return Session{std::move(*user_id), std::move(*token), std::move(*refresh)};
}

void send_logout(http::Client& client, std::string_view refresh_token) {
  // The sign-out goes on whatever the server says, or whether it can be reached at all.
  (void)post(client, "/api/auth/logout",
             Json{{"everywhere", true}, {"refreshToken", refresh_token}}, std::nullopt, false);
}

} // namespace talvo::signin
