#include "shared-signin/src/lock.hpp"

#include "platform/sys/sys.hpp"
#include "shared-signin/src/ctx.hpp"
#include "shared-signin/src/text.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <utility>

namespace talvo::signin {
namespace {

constexpr std::int64_t kStaleNs = 20'000'000'000;
constexpr auto kPause = std::chrono::milliseconds(40);
// While another taker checks a stale lock: it is done within microseconds.
constexpr auto kTurnPause = std::chrono::milliseconds(1);
// A stamp is at most 21 characters and a line feed; anything longer is not one.
constexpr std::size_t kStampMax = 22;
constexpr char kLockName[] = "device.lock";
constexpr char kStampName[] = "signed-out-at";

std::int64_t wall_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// More than 20 seconds from now, either way: a time far in the future is that of a holder
// who died before the clock was set back, and would otherwise block for as long.
bool stale(const struct stat& st) {
  const std::int64_t age = wall_ns() - mtime_ns(st);
  return age > kStaleNs || age < -kStaleNs;
}

LockGuard::FileId file_id(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          mtime_ns(st)};
}

class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

private:
  int fd_;
};

// Names the folder once per process: the watcher looks every 1.5 seconds, and one line says
// all there is to say.
void report_unsafe(const std::filesystem::path& dir, std::string_view why) {
  static std::mutex mutex;
  static std::set<std::string> reported;
  {
    std::lock_guard lock(mutex);
    if (!reported.insert(dir.string()).second) return;
  }
  diag("sign-in folder not used, " + std::string(why) + ": " + dir.string());
}

enum class Create { No, Yes };

struct FolderError {
  enum class Kind { Missing, Unsafe, Io } kind;
  std::string text;
};

// The sign-in folder, opened and checked: a real directory of this user with no group or other
// access. The checks are made on the open descriptor, and every file is then reached through
// it, so the folder cannot be swapped between the check and the use.
std::expected<Fd, FolderError> open_folder(const std::filesystem::path& dir, Create create) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  Fd fd(::open(dir.c_str(), kFlags));
  if (!fd && errno == ENOENT && create == Create::Yes) {
    std::error_code ec;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(FolderError{FolderError::Kind::Io, std::strerror(errno)});
    }
    fd = Fd(::open(dir.c_str(), kFlags));
  }
  if (!fd) {
    int err = errno;
    struct stat st {};
    // The entry itself is there but is a link or not a directory (not a missing parent).
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(dir.c_str(), &st) == 0) {
      report_unsafe(dir, S_ISLNK(st.st_mode) ? "a link" : "not a directory");
      return std::unexpected(FolderError{FolderError::Kind::Unsafe, "not a real directory"});
    }
    auto kind = err == ENOENT ? FolderError::Kind::Missing : FolderError::Kind::Io;
    return std::unexpected(FolderError{kind, std::strerror(err)});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(FolderError{FolderError::Kind::Io, std::strerror(errno)});
  }
  const char* why = nullptr;
  if (!S_ISDIR(st.st_mode)) {
    why = "not a directory";
  } else if (st.st_uid != ::geteuid()) {
    why = "owned by another user";
  } else if ((st.st_mode & 077) != 0) {
    // Older shells made the folder with the default mode (0755 under the usual umask): others
    // could look in but never write, so it holds nothing of theirs and is made private here.
    // A folder that others could write into may hold anything: it is not used.
    const bool others_wrote = (st.st_mode & 022) != 0;
    if (others_wrote || ::fchmod(fd.get(), 0700) != 0) why = "open to other users";
  }
  if (why) {
    report_unsafe(dir, why);
    return std::unexpected(FolderError{FolderError::Kind::Unsafe, why});
  }
  return fd;
}

// A regular file of the folder, opened without following a link and without blocking on a
// FIFO or a device.
Fd open_regular(int dir_fd, const char* name) {
  Fd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fd();
  return fd;
}

std::int64_t read_stamp(int dir_fd) {
  Fd fd = open_regular(dir_fd, kStampName);
  if (!fd) return 0;
  char buf[kStampMax + 1];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kStampMax) return 0;
  return parse_stamp(std::string_view(buf, got));
}

// Takers of a stale lock take turns by this flock on the folder, and so do holders that
// release: within a turn the lock file can be neither removed nor made anew by one of us, so
// the file checked is the file removed.
class Turn {
public:
  enum class State { Mine, Busy, Unsupported };
  Turn(int dir_fd, std::chrono::milliseconds wait) : fd_(dir_fd) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        state_ = State::Mine;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) {
        state_ = State::Unsupported; // a file system without flock: the lock file alone
        return;
      }
      if (std::chrono::steady_clock::now() >= until) return;
      std::this_thread::sleep_for(kTurnPause);
    }
  }
  ~Turn() {
    if (state_ == State::Mine) ::flock(fd_, LOCK_UN);
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  State state() const { return state_; }

private:
  int fd_;
  State state_ = State::Busy;
};

// Temporary stamp files: "signed-out-at." + the writer's pid + "." + 16 random hex digits +
// ".tmp". Older writers named them by pid and a counter, which a writer with the same pid (a
// PID namespace gives the same one on every run) could meet again.
constexpr std::string_view kTempPrefix = "signed-out-at.";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr int kTempTries = 8;

bool is_temp_name(std::string_view name) {
  return name.size() > kTempPrefix.size() + kTempSuffix.size() && name.starts_with(kTempPrefix) &&
         name.ends_with(kTempSuffix);
}

std::string temp_name() {
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    // No entropy yet: a clash is then tried again with the next name.
    static std::atomic<std::uint64_t> counter{0};
    r = static_cast<std::uint64_t>(wall_ns()) ^ (++counter * 0x9e3779b97f4a7c15ull);
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(r));
  return std::string(kTempPrefix) + std::to_string(::getpid()) + "." + hex +
         std::string(kTempSuffix);
}

// Writes all of `text` at `offset`; false with errno set.
bool write_all(int fd, std::string_view text, off_t offset) {
  while (!text.empty()) {
    ssize_t n = ::pwrite(fd, text.data(), text.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

// A writer holds a flock on its temporary file until it is renamed, and writes take a moment:
// a temporary file that nobody holds and that is more than 20 seconds from now was left by a
// writer that died between its write and its rename.
void remove_dead_temps(int dir_fd) {
  Fd list_fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!list_fd) return;
  DIR* list = ::fdopendir(list_fd.get());
  if (!list) return;
  list_fd.release(); // closedir closes it
  while (const dirent* e = ::readdir(list)) {
    if (!is_temp_name(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        !stale(st)) {
      continue;
    }
    Fd fd(::openat(dir_fd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
    ::unlinkat(dir_fd, e->d_name, 0);
  }
  ::closedir(list);
}

// The stamp written beside the old one and renamed over it, so that readers see the old stamp
// or the new one, never a part. 0, or the errno of the step that failed.
int write_by_rename(int dir_fd, std::string_view text) {
  int err = EEXIST;
  for (int i = 0; i < kTempTries; ++i) {
    const std::string tmp = temp_name();
    Fd fd(
        ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
      err = errno;
      if (err == EEXIST) continue;
      return err;
    }
    // Tells a clean-up that this file is still being written; without flock, its age does.
    ::flock(fd.get(), LOCK_EX | LOCK_NB);
    err = 0;
    if (!write_all(fd.get(), text, 0) || ::fsync(fd.get()) != 0 ||
        ::renameat(dir_fd, tmp.c_str(), dir_fd, kStampName) != 0) {
      err = errno;
    }
    if (err == 0) return 0;
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    // Gone before the rename: a clean-up took it for a dead writer's. Again, with a new name.
    if (err != ENOENT) return err;
  }
  return err;
}

// The existing stamp file overwritten where it lies: no new block is needed. A reader may see
// a part of it for that moment, which is why this is only the way out when the other fails.
int write_in_place(int dir_fd, std::string_view text) {
  Fd fd(::openat(dir_fd, kStampName, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (!write_all(fd.get(), text, 0) ||
      ::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0 || ::fsync(fd.get()) != 0) {
    return errno;
  }
  return 0;
}

enum class Found { Removed, Fresh, Busy };

// Removes device.lock when it is stale, checked and removed within one turn.
Found remove_if_stale(int dir_fd) {
  Turn turn(dir_fd, std::chrono::milliseconds(0));
  if (turn.state() == Turn::State::Busy) return Found::Busy;
  struct stat st {};
  // Unreadable metadata counts as fresh.
  if (::fstatat(dir_fd, kLockName, &st, AT_SYMLINK_NOFOLLOW) != 0) return Found::Fresh;
  if (!stale(st)) return Found::Fresh;
  // A lock file that cannot be removed is waited on like a fresh one.
  return ::unlinkat(dir_fd, kLockName, 0) == 0 ? Found::Removed : Found::Fresh;
}

} // namespace

std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::uint32_t home_hash(std::string_view home) {
  std::uint32_t h = 0x84222325u;
  for (char c : home) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x1b3u;
  }
  return h;
}

std::filesystem::path signin_dir() {
  if (auto dir = sys::env("TALVO_SIGNIN_DIR"); dir && !dir->empty()) return *dir;
  std::filesystem::path base;
  if (auto rt = sys::env("XDG_RUNTIME_DIR"); rt && !rt->empty()) {
    base = *rt;
  } else {
    base = sys::temp_dir();
  }
  auto home = sys::env("HOME");
  std::uint32_t h = home_hash(home && utf8_valid(*home) ? std::string_view(*home) : "");
  char name[32];
  std::snprintf(name, sizeof name, "talvo-signin-%08x", h);
  return base / name;
}

LockGuard::LockGuard(LockGuard&& other) noexcept
    : path_(std::move(other.path_)), dir_fd_(std::exchange(other.dir_fd_, -1)), id_(other.id_),
      held_(std::exchange(other.held_, false)) {}

LockGuard& LockGuard::operator=(LockGuard&& other) noexcept {
  if (this != &other) {
    release_lock(*this);
    close_dir();
    path_ = std::move(other.path_);
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    id_ = other.id_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

LockGuard::~LockGuard() {
  release_lock(*this);
  close_dir();
}

void LockGuard::close_dir() {
  if (dir_fd_ >= 0) ::close(std::exchange(dir_fd_, -1));
}

std::expected<LockGuard, LockError> acquire_lock(const std::filesystem::path& dir,
                                                 std::chrono::milliseconds timeout) {
  auto folder = open_folder(dir, Create::Yes);
  if (!folder) return std::unexpected(LockError{LockError::Kind::Folder, folder.error().text});
  const int dir_fd = folder->get();
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    Fd fd(::openat(dir_fd, kLockName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd) {
      std::string line = std::to_string(::getpid()) + "\n";
      // The lock is held by the file's existence; a failed write changes nothing.
      [[maybe_unused]] auto n = ::write(fd.get(), line.data(), line.size());
      struct stat st {};
      ::fstat(fd.get(), &st);
      return LockGuard(dir / kLockName, folder->release(), file_id(st));
    }
    int err = errno;
    if (err != EEXIST) {
      return std::unexpected(LockError{LockError::Kind::Io, std::strerror(err)});
    }
    // A holder that died leaves its file; past 20 seconds it no longer counts.
    Found found = remove_if_stale(dir_fd);
    if (found == Found::Removed) continue;
    if (std::chrono::steady_clock::now() - start >= timeout) {
      return std::unexpected(LockError{LockError::Kind::Timeout, {}});
    }
    std::this_thread::sleep_for(found == Found::Busy ? kTurnPause : kPause);
  }
}

void release_lock(LockGuard& guard) {
  if (!guard.held_) return;
  guard.held_ = false;
  if (guard.dir_fd_ < 0) return;
  // Waits a little for a taker's turn to end; a taker stuck in its turn does not keep us.
  Turn turn(guard.dir_fd_, std::chrono::milliseconds(200));
  struct stat st {};
  // Only our own file: after more than 20 seconds a waiter may have taken it over as stale.
  if (::fstatat(guard.dir_fd_, kLockName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      file_id(st) == guard.id_) {
    ::unlinkat(guard.dir_fd_, kLockName, 0);
  }
}

std::int64_t parse_stamp(std::string_view text) {
  if (!utf8_valid(text)) return 0;
  text = trim_unicode_ws(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // Accumulate as a negative number so that the minimum of the range fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    int d = c - '0';
    if (value < (kMin + d) / 10) return 0;
    value = value * 10 - d;
  }
  if (!negative) {
    if (value == kMin) return 0;
    value = -value;
  }
  return value;
}

std::int64_t signed_out_at(const std::filesystem::path& dir) {
  auto folder = open_folder(dir, Create::No);
  return folder ? read_stamp(folder->get()) : 0;
}

std::int64_t next_stamp(std::int64_t now, std::int64_t old_stamp) {
  std::int64_t bumped =
      old_stamp == std::numeric_limits<std::int64_t>::max() ? old_stamp : old_stamp + 1;
  return std::max(now, bumped);
}

std::expected<void, std::string> write_signed_out_at(const std::filesystem::path& dir) {
  auto folder = open_folder(dir, Create::Yes);
  if (!folder) {
    return std::unexpected("sign-in folder " + dir.string() + " not used (" + folder.error().text +
                           ")");
  }
  const int dir_fd = folder->get();
  // Also frees the room that a killed writer's file took on a full disk.
  remove_dead_temps(dir_fd);
  const std::string text = std::to_string(next_stamp(now_ms(), read_stamp(dir_fd))) + "\n";
  const int err = write_by_rename(dir_fd, text);
  if (err == 0) return {};
  // Mostly a full disk, which has no room for a second file; the stamp's own block can still
  // take the new stamp.
  if (write_in_place(dir_fd, text) == 0) return {};
  return std::unexpected("sign-out stamp not raised in " + dir.string() + " (" +
                         std::strerror(err) + ")");
}

} // namespace talvo::signin
