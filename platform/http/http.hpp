// A small blocking HTTP client over libcurl: POST with a body and headers, a connect time-out,
// a time-out to the reply's status, and a separate deadline for a 2xx body counted afresh once
// the status is in; optionally one more deadline for all requests of the client together. Each
// deadline holds whatever the name servers do: a look-up still running when the request gives
// up is left to finish on its own thread, not waited for. Proxies come from the environment
// (http_proxy, https_proxy, no_proxy) and TLS is checked against the system CA bundle, as
// libcurl does by default. Redirects are not followed. The status is always the server's: a
// proxy that refuses or breaks the tunnel (403, 407, a closed connection) gives an error with
// no status.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvo::http {

struct Config {
  std::optional<std::chrono::milliseconds> connect_timeout; // none: the library's default
  std::chrono::milliseconds status_timeout{30000};          // from the start of the request
  std::chrono::milliseconds body_timeout{30000};            // from the arrival of the status
  std::optional<std::string> user_agent;                    // none: no User-Agent header
  std::size_t max_body = 1 << 20; // a longer body fails instead of filling memory
  // All requests of this client together, from the start of its first: later requests get what
  // is left, and a request when nothing is left fails at once. None: no such limit.
  std::optional<std::chrono::milliseconds> total_timeout;
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string url;
  std::vector<Header> headers;
  std::string body;
  bool read_body = true; // false: the reply ends at its status, a 2xx body is dropped unread
};

struct Response {
  int status = 0;
  // Read only for a 2xx status when asked. Errors: the body deadline passed, the connection failed,
  // the body is longer than Config::max_body; for another status the text "not read"
  // (also when the request asked for no body).
  std::expected<std::string, std::string> body;
};

class Client {
public:
  // Errors: the library cannot be set up (no memory, no TLS back end).
  static std::expected<Client, std::string> build(const Config& config);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Sends a POST and waits for the status, then for a 2xx reply also for the body.
  // Errors (no status): a header that cannot be sent (control characters; nothing is sent),
  // name resolution, connection, TLS, the connect, status or total time-out, a reset.
  std::expected<Response, std::string> post(const Request& request);

  const Config& config() const;

private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace talvo::http
