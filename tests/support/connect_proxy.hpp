// An office proxy for HTTPS as clients meet it through `https_proxy=http://HOST:PORT`: it
// reads a CONNECT request and then tunnels to the target, refuses the tunnel with a status of
// its own (403, 401, 407 with Proxy-Authenticate), or says yes and closes the tunnel at once.
// Plain HTTP on a free port of 127.0.0.1; every request head it reads is kept.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvo::test {

class ConnectProxy {
public:
  enum class Mode {
    Tunnel, // 200, then bytes both ways to the target until either side ends
    Refuse, // the given status and a small body that looks like a server's JSON reply
    Close,  // 200, then the connection is closed before anything passes
  };

  // Throws std::runtime_error when it cannot listen.
  explicit ConnectProxy(Mode mode, int refuse_status = 403);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:PORT", for https_proxy.
  std::string url() const;
  // The first line of every request head received, e.g. "CONNECT app.talvo.example:443 HTTP/1.1".
  std::vector<std::string> requests() const;

private:
  void serve(int client);

  Mode mode_;
  int refuse_status_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

} // namespace talvo::test
