#include "platform/process/process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace talvo::process {
namespace {

std::string os_error(int err) {
  return std::strerror(err);
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Spawns cmd; for captured streams the parent's read ends are stored in out_fd / err_fd.
std::expected<pid_t, std::string> start(const Command& cmd, bool allow_capture, Fd& out_fd,
                                        Fd& err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  struct ActionsGuard {
    posix_spawn_file_actions_t* a;
    ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
  } guard{&actions};

  Fd out_w, err_w;
  auto setup = [&](Stdio mode, int target, Fd& read_end,
                   Fd& write_end) -> std::expected<void, std::string> {
    if (mode == Stdio::Capture && allow_capture) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
      read_end.fd = p[0];
      write_end.fd = p[1];
      posix_spawn_file_actions_adddup2(&actions, p[1], target);
    } else if (mode != Stdio::Inherit) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    return {};
  };
  Fd unused_in_r, unused_in_w;
  if (auto r = setup(cmd.in == Stdio::Capture ? Stdio::Null : cmd.in, 0, unused_in_r, unused_in_w);
      !r)
    return std::unexpected(r.error());
  if (auto r = setup(cmd.out, 1, out_fd, out_w); !r) return std::unexpected(r.error());
  if (auto r = setup(cmd.err, 2, err_fd, err_w); !r) return std::unexpected(r.error());
  // Nothing else of ours goes with it: not our pipes, files and sockets, nor those that a
  // library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal dispositions and an empty signal mask.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, cmd.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_error(rc));
  return pid;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, for poll(): -1 without one, never below 0.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

bool passed(const std::optional<Clock::time_point>& deadline) {
  return deadline && Clock::now() >= *deadline;
}

// Waits for the child's end until the deadline. True with its status once it ended (and is
// reaped); false when the deadline passed first.
std::expected<bool, std::string> wait_child(pid_t pid, int& status,
                                            const std::optional<Clock::time_point>& deadline) {
  if (!deadline) {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return std::unexpected(os_error(errno));
    }
    return true;
  }
  // A pidfd becomes readable when the child ends; without one (an old kernel), look often.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return std::unexpected(os_error(errno));
    if (passed(deadline)) return false;
    if (pidfd.fd >= 0) {
      pollfd p{pidfd.fd, POLLIN, 0};
      (void)::poll(&p, 1, poll_timeout(deadline));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

std::expected<Output, std::string> run_until(const Command& cmd,
                                             std::optional<Clock::time_point> deadline) {
  Fd out_r, err_r;
  auto pid = start(cmd, true, out_r, err_r);
  if (!pid) return std::unexpected(pid.error());

  Output result;
  std::string read_error;
  pollfd fds[2];
  std::string* sinks[2];
  int n = 0;
  if (out_r.fd >= 0) {
    fds[n] = {out_r.fd, POLLIN, 0};
    sinks[n++] = &result.out;
  }
  if (err_r.fd >= 0) {
    fds[n] = {err_r.fd, POLLIN, 0};
    sinks[n++] = &result.err;
  }
  int open_count = n;
  char buf[8192];
  while (open_count > 0 && !passed(deadline)) {
    int ready = ::poll(fds, n, poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      read_error = os_error(errno);
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        if (got < 0) read_error = os_error(errno);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  auto ended =
      open_count > 0 ? std::expected<bool, std::string>(false) : wait_child(*pid, status, deadline);
  if (!ended) return std::unexpected(ended.error());
  if (!*ended) {
    // Out of time: end it here, so that no caller is held longer and no zombie stays.
    ::kill(*pid, SIGKILL);
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::string(kTimedOut));
  }
  if (!read_error.empty()) return std::unexpected(read_error);
  result.exit_code = decode_status(status);
  return result;
}

} // namespace

std::expected<Output, std::string> run(const Command& cmd) {
  return run_until(cmd, std::nullopt);
}

std::expected<Output, std::string> run(const Command& cmd, std::chrono::milliseconds limit) {
  return run_until(cmd, Clock::now() + limit);
}

// The waiter collects the child's end in two steps: it learns of it without reaping, then
// reaps it under the lock. So while `ended` is false under the lock, the id still belongs to
// our child (running or a zombie) and a signal to it reaches no one else.
struct Spawned::State {
  pid_t pid = -1;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool ended = false;
};

int Spawned::pid() const {
  return static_cast<int>(state_->pid);
}

bool Spawned::running() const {
  std::lock_guard lock(state_->mu);
  return !state_->ended;
}

void Spawned::end() const {
  std::unique_lock lock(state_->mu);
  if (!state_->ended) ::kill(state_->pid, SIGKILL);
  state_->cv.wait(lock, [&] { return state_->ended; });
}

std::expected<Spawned, std::string> spawn(const Command& cmd) {
  Fd unused_out, unused_err;
  Command c = cmd;
  if (c.out == Stdio::Capture) c.out = Stdio::Null;
  if (c.err == Stdio::Capture) c.err = Stdio::Null;
  auto pid = start(c, false, unused_out, unused_err);
  if (!pid) return std::unexpected(pid.error());
  auto state = std::make_shared<Spawned::State>();
  state->pid = *pid;
  std::thread([state] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(state->mu);
    int status;
    while (::waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
    }
    state->ended = true;
    state->cv.notify_all();
  }).detach();
  return Spawned(std::move(state));
}

std::expected<int, std::string> spawn_detached(const Command& cmd) {
  auto child = spawn(cmd);
  if (!child) return std::unexpected(child.error());
  return child->pid();
}

std::expected<std::string, std::string> current_exe() {
  std::string path(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return std::unexpected(os_error(errno));
  path.resize(static_cast<size_t>(n));
  return path;
}

} // namespace talvo::process
