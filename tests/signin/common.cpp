/*
 * Starts child processes with a controlled environment and captured output, provides a TCP peer
 * that stays silent or resets, and holds the main function of the test binaries. A helper run
 * re-enters the same executable: run_helper puts the helper flag before the arguments, run spawns
 * the child, and main sees the flag and calls signin_helper instead of the test framework. The
 * child's output goes to files in a temporary folder, which are read once the child has ended.
 * RawServer works on one thread, which its destructor wakes through a pipe and joins before it
 * closes the descriptors.
 */
#include "tests/signin/common.hpp"

#include "platform/credstore/credstore.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace talvo::signin::test {

RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // A map keeps one value per name, so an entry of env replaces the inherited one: HOME=/root in
  // the test and "HOME=/home/ana" in env leave just the second.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& kv : env) {
    if (kv.starts_with("-")) {
      vars.erase(kv.substr(1));
      continue;
    }
    auto eq = kv.find('=');
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  std::vector<std::string> envs;
  for (const auto& [k, v] : vars)
    envs.push_back(k + "=" + v);
  // These pointers lead into envs and argv_copy, so neither vector may change before posix_spawn
  // has returned.
  std::vector<char*> envp, args;
  for (auto& e : envs)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy)
    args.push_back(a.data());
  args.push_back(nullptr);

  // With files, a child that prints a lot cannot block on a full pipe while the parent sits in
  // waitpid.
  TempDir io;
  auto out = io.path() / "out", err = io.path() / "err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  RunResult r;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    r.err = "spawn failed";
    return r;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.elapsed = std::chrono::steady_clock::now() - start;
  // A child killed by signal 9 gives 128 + 9 = 137, as a shell reports it.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = talvo::test::read_text(out);
  r.err = talvo::test::read_text(err);
  return r;
}

std::string self_exe() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

RunResult run_helper(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv{self_exe(), "--signin-helper"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, env);
}

RawServer::RawServer(Mode mode) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // As the TLS server does: its connections in TIME_WAIT do not block this one, yet a server
  // that still listens on the address does.
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(443);
  ::inet_pton(AF_INET, test_ip().c_str(), &addr.sin_addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("cannot listen on " + test_ip() + ":443: " + std::strerror(errno));
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this, mode] {
    std::vector<int> held;
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents) break;
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (mode == Mode::Hold) {
        // The descriptor stays open until shutdown, so the client meets silence and not an end of
        // stream.
        held.push_back(c);
        continue;
      }
      char buf[512];
      // Blocks until the client has sent something; the zero linger time then turns the close into
      // a reset.
      [[maybe_unused]] auto n = ::read(c, buf, sizeof buf);
      linger lg{1, 0}; // close with RST
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      ::close(c);
    }
    for (int c : held)
      ::close(c);
  });
}

RawServer::~RawServer() {
  [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// Weak, so a test file that defines signin_helper itself replaces this one at link time.
int __attribute__((weak)) signin_helper(const std::vector<std::string>&) {
  return 99;
}

} // namespace talvo::signin::test

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--signin-helper") {
    return talvo::signin::test::signin_helper(std::vector<std::string>(argv + 2, argv + argc));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
