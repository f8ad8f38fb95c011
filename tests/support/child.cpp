/*
 * Starts a program in a process group of its own and follows it until it has been reaped. start()
 * resolves the program and builds the argument and environment arrays, then forks; the child
 * redirects its standard streams and calls execve. wait() polls for the end and stores the exit
 * code in status_, which later calls reuse because a process can be reaped only once. stop()
 * signals the group and makes sure status_ is set; the destructor and move assignment go through
 * it with no grace.
 */
#include "tests/support/child.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace talvo::test {
namespace {

// An empty PATH entry means the current folder: with "/a::/b" and the name x it tries /a/x, ./x
// and /b/x in turn. A name with a slash is returned unchecked, so a wrong one shows up only as
// exit code 127 from the child.
std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Uses the shell's convention, so a child killed by SIGKILL (9) gives 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

} // namespace

Result<Child> Child::start(const ChildSpec& spec) {
  if (spec.argv.empty()) return std::unexpected("no program given");
  const auto program = find_program(spec.argv[0]);
  if (!program) return std::unexpected("program not found: " + spec.argv[0]);

  // Everything the child needs is prepared here: after fork only async-signal-safe calls.
  std::vector<char*> argv;
  for (const auto& a : spec.argv)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.env) {
    for (const auto& e : *spec.env)
      envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char** env = spec.env ? envp.data() : environ;
  const std::string out = spec.out.empty() ? "/dev/null" : spec.out.string();
  const std::string err = spec.err.empty() ? "/dev/null" : spec.err.string();
  const pid_t parent = getpid();
  // Helpers whose parent dies (WebKit's, when the shell is killed) come to us and are reaped
  // in stop(), instead of lingering as zombies of init.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  const pid_t pid = fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before the prctl above took effect, and then no death signal would
    // ever come; a changed parent pid reveals that.
    if (getppid() != parent) _exit(127);
    const int in_fd = open("/dev/null", O_RDONLY);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    // With out and err naming the same file, O_APPEND makes both descriptors write at its end
    // instead of over each other.
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(127);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    for (int fd : spec.pass_fds) {
      const int flags = fcntl(fd, F_GETFD);
      // This runs after fork, so the flag is cleared in the child's descriptor table and the test
      // process keeps its own setting. A number that is not open fails F_GETFD and is skipped.
      if (flags >= 0) fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    execve(program->c_str(), argv.data(), env);
    _exit(127);
  }
  setpgid(pid, pid); // also from here, so the group exists before start() returns
  return Child(pid);
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), status_(other.status_), stopped_(other.stopped_) {
  // The source's destructor and stop() then do nothing, leaving one owner to reap the child.
  other.pid_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) stop(std::chrono::milliseconds(0));
    pid_ = other.pid_;
    status_ = other.status_;
    stopped_ = other.stopped_;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) stop(std::chrono::milliseconds(0));
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return -1;
  // The condition is tried before any sleep, so a zero timeout still checks once, as running()
  // needs. waitpid gives 0 while the child runs, which leaves status_ empty and the polling going.
  wait_until(
      [&] {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_)
          status_ = decode_status(status);
        else if (r < 0)
          status_ = -1;
        return status_.has_value();
      },
      timeout);
  return status_;
}

void Child::signal_group(int sig) const {
  // The negative pid addresses the group. Without the guard, a pid_ of -1 would turn into process
  // 1.
  if (pid_ > 0) kill(-pid_, sig);
}

int Child::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (stopped_) return status_.value_or(-1);
  stopped_ = true;
  if (grace.count() > 0) {
    signal_group(SIGTERM);
    wait(grace);
  }
  signal_group(SIGKILL); // also the helpers that outlived the leader
  // When wait() already reaped the leader its code is kept; otherwise SIGKILL has been sent, so a
  // blocking wait is enough.
  if (!status_) {
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_)
      status_ = decode_status(status);
    else
      status_ = -1;
  }
  return *status_;
}

} // namespace talvo::test
