/*
 * Runs an httplib server on its own thread and sends each routed request through one lambda, which
 * logs it and then calls the test's handler. The log and the stopping flag live in a State shared
 * by the lambda and the TlsServer, and both are touched under its mutex. The constructor returns
 * once the accept loop runs; the destructor raises the flag, stops the server and joins the
 * thread, in that order.
 */
#include "tests/support/tls_server.hpp"

#include <cstdlib>
#include <httplib.h>
#include <mutex>
#include <stdexcept>
#include <sys/socket.h>

namespace talvo::test {

std::string test_ip() {
  const char* ip = std::getenv("TALVO_TEST_IP");
  return ip ? ip : "127.0.0.1";
}

struct TlsServer::State {
  mutable std::mutex mutex;
  bool stopping = false;
  std::vector<HttpRequest> seen;
};

TlsServer::TlsServer(Handler handler) : TlsServer(std::move(handler), Options{}) {}

TlsServer::TlsServer(Handler handler, Options options) : state_(std::make_shared<State>()) {
  const auto cert = fixtures_dir() / options.cert, key = fixtures_dir() / options.key;
  server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!server_->is_valid()) throw std::runtime_error("cannot load " + cert.string());
  auto serve = [state = state_, handler](const httplib::Request& req, httplib::Response& res) {
    {
      // The lock ends before the handler is called: the handler may take long, and its stopping
      // callback locks the same non-recursive mutex. Logging first also lets wait_request find a
      // request whose answer is still held back.
      std::lock_guard lock(state->mutex);
      state->seen.push_back(received(req));
    }
    handler(req, res, [state] {
      std::lock_guard lock(state->mutex);
      return state->stopping;
    });
  };
  // httplib sends HEAD requests to the Get handlers as well.
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  server_->Put(".*", serve);
  server_->Patch(".*", serve);
  server_->Delete(".*", serve);
  server_->Options(".*", serve);
  // Long enough that the server never ends a slow exchange first.
  server_->set_read_timeout(30, 0);
  server_->set_write_timeout(30, 0);
  // httplib's default adds SO_REUSEPORT, with which two servers on one address both bind and
  // share its connections. Without it, a bind fails while anyone else holds the address.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const std::string address = options.address.empty() ? test_ip() : options.address;
  // Each failed bind is tried again until the time is up. Both throws come before thread_ starts,
  // since destroying a joinable std::thread ends the process.
  if (!wait_until([&] { return server_->bind_to_port(address, options.port); }, 30s))
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(options.port));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() before the accept loop runs would be lost and the loop would never end.
  while (!server_->is_running())
    std::this_thread::sleep_for(1ms);
}

TlsServer::~TlsServer() {
  {
    // Raised before stop() and join(), so that a handler sitting in pause() gives up instead of
    // holding up the join for its full delay.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  server_->stop();
  thread_.join();
}

std::vector<HttpRequest> TlsServer::seen() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

std::size_t TlsServer::count(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& s : state_->seen)
    n += s.path == path;
  return n;
}

std::optional<HttpRequest>
TlsServer::wait_request(const std::function<bool(const HttpRequest&)>& pred,
                        std::chrono::milliseconds timeout) const {
  return wait_first(state_->mutex, state_->seen, pred, timeout);
}

// The flag is asked before each sleep of 10 ms, so a stop is noticed about that soon. A d of 25 ms
// takes up to three sleeps, about 30 ms; a d of zero or less returns true without asking.
bool TlsServer::pause(std::chrono::milliseconds d, const std::function<bool()>& stopping) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (stopping()) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TlsServer::Handler reply(int status, std::string body) {
  return [status, body](const httplib::Request&, httplib::Response& res, const auto&) {
    res.status = status;
    res.set_content(body, "application/json");
  };
}

TlsServer::Handler routes(std::map<std::string, Reply> routes) {
  // Paths must match exactly: "/a/" does not find "/a". The captured map is const in the lambda,
  // so concurrent requests can search it without a lock.
  return [routes = std::move(routes)](const httplib::Request& req, httplib::Response& res,
                                      const auto&) {
    const auto it = routes.find(req.path);
    const Reply answer = it == routes.end() ? Reply{404, "{}"} : it->second;
    res.status = answer.status;
    res.set_content(answer.body, "application/json");
  };
}

} // namespace talvo::test
