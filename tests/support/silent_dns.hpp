// Name servers that take every query and never answer, for tests of what a silent resolver
// does to a caller. Only inside run-in-netns: they bring the namespace's loopback interface up,
// listen (UDP and TCP) on port 53 of 127.0.0.30 and the addresses after it, and bind-mount
// over /etc/resolv.conf (naming them, with glibc's default time-outs), /etc/hosts (localhost
// only) and /etc/nsswitch.conf ("files dns"), so that every other host name is asked of them.
// Children started afterwards share all of it.
#pragma once

#include "tests/support/files.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace talvo::test {

class SilentNameServers {
public:
  // Errors: not in a namespace of run-in-netns, count outside 1 to 6, a socket or a mount
  // fails. Nothing is left mounted or open after an error.
  static Result<std::unique_ptr<SilentNameServers>> start(int count);
  ~SilentNameServers(); // undoes the mounts, closes every socket
  SilentNameServers(const SilentNameServers&) = delete;
  SilentNameServers& operator=(const SilentNameServers&) = delete;

  // Queries received so far: UDP datagrams and TCP connections, over all the servers.
  int queries() const { return queries_.load(); }

private:
  SilentNameServers() = default;
  void serve();

  TempDir files_{"talvo-silent-dns"};
  std::vector<std::string> mounted_;
  std::vector<int> udp_, tcp_;
  int wake_[2] = {-1, -1};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

} // namespace talvo::test
