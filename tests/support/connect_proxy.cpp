/*
 * Runs a small proxy on loopback with one accepting thread and one worker thread for each
 * connection. A worker reads the request head in serve(), records its first line, then refuses,
 * closes or tunnels according to the mode. The requests list is shared with the test's thread and
 * guarded by the mutex. The wake pipe ends the blocking polls: the destructor writes one byte that
 * nobody reads, so the pipe stays readable for every thread that polls it.
 */
#include "tests/support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace talvo::test {
namespace {

// A send may take only part of the data, so the rest is tried again until none is left.
// MSG_NOSIGNAL turns a closed peer into a false result, where SIGPIPE would end the test process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Splits at the last colon, "localhost:8443" into "localhost" and "8443", and tries the IPv4
// addresses found in order. Gives a connected descriptor that the caller closes, or -1.
int connect_to(const std::string& authority) {
  auto colon = authority.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = authority.substr(0, colon), port = authority.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    // Without this reset, a failure at the last address would return a descriptor that is already
    // closed.
    fd = -1;
  }
  ::freeaddrinfo(found);
  return fd;
}

const char* reason(int status) {
  switch (status) {
  case 401:
    return "Unauthorized";
  case 403:
    return "Forbidden";
  case 407:
    return "Proxy Authentication Required";
  default:
    return "Refused";
  }
}

} // namespace

ConnectProxy::ConnectProxy(Mode mode, int refuse_status)
    : mode_(mode), refuse_status_(refuse_status) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system choose a free one; getsockname below reads back which it was.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 32) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("the proxy cannot listen: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      // Looked at before the listening socket, so no new connection is accepted once shutdown has
      // begun.
      if (fds[1].revents) return;
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  });
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
  // The acceptor goes first: it is the thread that adds to workers_, so after this join the vector
  // no longer changes and can be walked without the lock.
  acceptor_.join();
  for (auto& w : workers_)
    w.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string ConnectProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> ConnectProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ConnectProxy::serve(int client) {
  // The request head, up to its blank line.
  std::string head;
  char buf[16384];
  // The size is tested before each read, so the head can pass 8192 by up to one buffer. It may
  // also hold bytes that follow the blank line.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    pollfd fds[2] = {{client, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    ::poll(fds, 2, -1);
    if (fds[1].revents) break;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  auto head_end = head.find("\r\n\r\n");
  // The client left, sent too long a head, or the proxy is stopping: it gets no reply and no
  // request is recorded.
  if (head_end == std::string::npos) {
    ::close(client);
    return;
  }
  const std::string first = head.substr(0, head.find("\r\n"));
  {
    // Recorded before any reply goes out, so a client that has its answer will find its request in
    // requests().
    std::lock_guard lock(mutex_);
    requests_.push_back(first);
  }

  if (mode_ == Mode::Refuse) {
    // A body a careless client could take for the server's own answer.
    const std::string body =
        R"({"token":"proxy","refreshToken":"proxy","ticket":"0123456789abcdef"})";
    std::string reply = "HTTP/1.1 " + std::to_string(refuse_status_) + " " +
                        reason(refuse_status_) + "\r\nContent-Type: application/json\r\n";
    if (refuse_status_ == 407) reply += "Proxy-Authenticate: Basic realm=\"office\"\r\n";
    reply += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    send_all(client, reply + body);
    ::close(client);
    return;
  }
  if (mode_ == Mode::Close) {
    send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    ::close(client);
    return;
  }

  // CONNECT host:port HTTP/1.1
  int upstream = -1;
  if (first.starts_with("CONNECT ")) {
    auto sp = first.find(' ', 8);
    // The target starts after the 8 characters of "CONNECT ". In "CONNECT a.example:443 HTTP/1.1"
    // the next space is at 21, so 13 characters are taken: "a.example:443".
    upstream = connect_to(first.substr(8, sp == std::string::npos ? sp : sp - 8));
  }
  // Also the answer to any method other than CONNECT, since upstream then stays -1.
  if (upstream < 0) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    ::close(client);
    return;
  }
  send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  // Whatever the client sent after the head belongs to the tunnel.
  send_all(upstream, std::string_view(head).substr(head_end + 4));
  // Each turn waits for either side or the wake pipe, then passes on what has arrived.
  for (bool open = true; open && !stopping_;) {
    pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    ::poll(fds, 3, -1);
    if (fds[2].revents) break;
    for (int i = 0; i < 2 && open; ++i) {
      if (!fds[i].revents) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // fds[1 - i] is the opposite side. An end of stream, an error or a failed send from either
      // side ends the whole tunnel, and both sockets are closed. The block is sent in full before
      // buf is used again.
      open = n > 0 && send_all(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }
  ::close(upstream);
  ::close(client);
}

} // namespace talvo::test
