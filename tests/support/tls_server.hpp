// An HTTPS server for tests of an HTTPS client: a certificate of tests/fixtures (server.pem,
// for app.talvo.example and the other test hosts, unless told otherwise) on one address and
// port, by default port 443 of test_ip(), where the application host points inside
// run-in-hostns. Every request, whatever its method, is logged, then answered by the handler.
#pragma once

#include "tests/support/files.hpp"
#include "tests/support/http_request.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
} // namespace httplib

namespace talvo::test {

// The loopback address of this ctest entry's servers (TALVO_TEST_IP, else 127.0.0.1).
std::string test_ip();

class TlsServer {
public:
  // `stopping` gives true once the server is going: a handler that holds its answer back polls
  // it (see pause) so that the test's end does not wait for it.
  using Handler = std::function<void(const httplib::Request&, httplib::Response&,
                                     const std::function<bool()>& stopping)>;
  struct Options {
    std::string address; // empty: test_ip()
    int port = 443;
    std::string cert = "server.pem"; // file names in tests/fixtures
    std::string key = "server.key";
  };

  // Waits up to 30 s for the address to be free: another server of the same ctest entry may
  // still hold it. Throws std::runtime_error when the certificate cannot be loaded or the
  // address stays taken.
  explicit TlsServer(Handler handler);
  TlsServer(Handler handler, Options options);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // All requests so far, oldest first.
  std::vector<HttpRequest> seen() const;
  // How many requests so far were for `path`.
  std::size_t count(std::string_view path) const;
  // The first request, old or new, that satisfies the predicate, once there is one. The
  // predicate runs under the server's lock: it must not call the server.
  std::optional<HttpRequest> wait_request(const std::function<bool(const HttpRequest&)>& pred,
                                          std::chrono::milliseconds timeout) const;

  // Sleeps up to `d`, returning early (false) when the server stops.
  static bool pause(std::chrono::milliseconds d, const std::function<bool()>& stopping);

private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
};

// Answers every request with `status` and the JSON `body`.
TlsServer::Handler reply(int status, std::string body);

struct Reply {
  int status = 200;
  std::string body; // JSON
};

// Answers a request for a path of `routes` with its reply, any other with 404 and "{}".
TlsServer::Handler routes(std::map<std::string, Reply> routes);

} // namespace talvo::test
