/*
 * Binds UDP and TCP sockets to port 53 of loopback addresses, then bind-mounts resolver files that
 * point at them. start() checks the namespaces before it changes anything, fills the socket lists
 * and the wake pipe, starts the thread that runs serve(), and mounts last. The thread reads those
 * lists without a lock, so they must not change while it runs; the query counter is atomic because
 * callers read it meanwhile. The destructor wakes the thread through the pipe and joins it before
 * closing the sockets.
 */
#include "tests/support/silent_dns.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace talvo::test {
namespace {

std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

std::string link_of(const char* path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// The mounts below must never reach the machine's own /etc, nor the sockets its port 53.
Result<void> in_private_namespaces() {
  const char* outer = std::getenv("TALVO_NETNS_OUTER");
  if (!outer) return std::unexpected("not started through tests/support/run-in-netns");
  // Each half is compared alone: with an outer value of "net:[1] mnt:[2]", a process in "net:[9]
  // mnt:[2]" is still refused for its mount half. If the outer value has no space, sp + 1 wraps to
  // 0, the empty prefix matches and the call is refused too.
  const std::string mine = link_of("/proc/self/ns/net") + " " + link_of("/proc/self/ns/mnt");
  const std::string theirs = outer;
  const auto sp = theirs.find(' ');
  if (mine.starts_with(theirs.substr(0, sp + 1)) || mine.ends_with(theirs.substr(sp + 1)))
    return std::unexpected("the network or mount namespace is the machine's (" + mine + ")");
  return {};
}

Result<void> loopback_up() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::unexpected(errno_text("socket"));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  // SIOCSIFFLAGS replaces the whole set of flags, so IFF_UP is added to those just read.
  if (ok && !(ifr.ifr_flags & IFF_UP)) {
    ifr.ifr_flags |= IFF_UP;
    ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  // The text is built before close(), which may change errno.
  const std::string err = ok ? "" : errno_text("bringing lo up");
  ::close(s);
  if (!ok) return std::unexpected(err);
  return {};
}

Result<int> listen_on(const std::string& ip, int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
    const std::string err = errno_text("listening on " + ip + ":53");
    ::close(fd);
    return std::unexpected(err);
  }
  return fd;
}

} // namespace

Result<std::unique_ptr<SilentNameServers>> SilentNameServers::start(int count) {
  if (count < 1 || count > 6) return std::unexpected("1 to 6 name servers");
  if (auto ok = in_private_namespaces(); !ok) return std::unexpected(ok.error());
  if (auto up = loopback_up(); !up) return std::unexpected(up.error());

  std::unique_ptr<SilentNameServers> s(new SilentNameServers);
  std::string resolv = "# silent name servers of the test; glibc's default time-outs\n";
  for (int i = 0; i < count; ++i) {
    const std::string ip = "127.0.0." + std::to_string(30 + i);
    auto udp = listen_on(ip, SOCK_DGRAM);
    if (!udp) return std::unexpected(udp.error());
    // Stored at once, so that the destructor closes it if a later step fails.
    s->udp_.push_back(*udp);
    auto tcp = listen_on(ip, SOCK_STREAM);
    if (!tcp) return std::unexpected(tcp.error());
    s->tcp_.push_back(*tcp);
    resolv += "nameserver " + ip + "\n";
  }
  resolv += "options timeout:5 attempts:2\n";
  if (::pipe2(s->wake_, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe"));
  // raw stays valid when the unique_ptr is moved to the caller: the object keeps its address, and
  // its destructor joins the thread.
  s->thread_ = std::thread([raw = s.get()] { raw->serve(); });

  const std::pair<const char*, std::string> files[] = {
      {"/etc/resolv.conf", resolv},
      {"/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n"},
      {"/etc/nsswitch.conf", "hosts: files dns\n"},
  };
  for (const auto& [target, text] : files) {
    const auto source = s->files_.path() / std::filesystem::path(target).filename();
    if (!write_text(source, text)) return std::unexpected("cannot write " + source.string());
    if (::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0)
      return std::unexpected(errno_text(std::string("bind-mounting over ") + target));
    s->mounted_.push_back(target);
  }
  return s;
}

// Also cleans up after a start() that failed half-way: mounted_ holds only the mounts that
// succeeded, the thread may not exist and wake_ may still be -1. files_ is destroyed after this
// body, so the mounted sources outlive their mounts.
SilentNameServers::~SilentNameServers() {
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it)
    ::umount2(it->c_str(), MNT_DETACH);
  if (thread_.joinable()) {
    [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
    thread_.join();
  }
  for (int fd : udp_)
    ::close(fd);
  for (int fd : tcp_)
    ::close(fd);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

// Reads every query and answers none; TCP connections are held open, unanswered, until the
// peer closes them.
void SilentNameServers::serve() {
  std::vector<int> held;
  for (;;) {
    // Rebuilt on each pass because held changes. With two servers, index 0 is the wake pipe, 1 and
    // 2 are UDP, 3 and 4 are TCP, and held connections start at 5; i runs on through the three
    // loops below.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
    for (int fd : udp_)
      fds.push_back({fd, POLLIN, 0});
    for (int fd : tcp_)
      fds.push_back({fd, POLLIN, 0});
    for (int fd : held)
      fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    char buf[4096];
    std::size_t i = 1;
    for (; i <= udp_.size(); ++i) {
      // Readiness can be false, for instance when a datagram is dropped for a bad checksum. A
      // blocking recv would then keep the thread from seeing the wake pipe.
      if (fds[i].revents && ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++queries_;
    }
    for (; i <= udp_.size() + tcp_.size(); ++i) {
      if (!fds[i].revents) continue;
      const int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) {
        // Polled from the next pass on. The connection counts once, however much it sends.
        held.push_back(c);
        ++queries_;
      }
    }
    for (; i < fds.size(); ++i) {
      if (fds[i].revents && ::recv(fds[i].fd, buf, sizeof buf, 0) <= 0) {
        ::close(fds[i].fd);
        std::erase(held, fds[i].fd);
      }
    }
  }
  for (int fd : held)
    ::close(fd);
}

} // namespace talvo::test
