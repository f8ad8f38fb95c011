#include "shared-signin/src/lock.hpp"

#include "platform/sys/sys.hpp"
#include "shared-signin/src/text.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <sstream>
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

std::int64_t wall_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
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
    : path_(std::move(other.path_)), held_(std::exchange(other.held_, false)) {}

LockGuard& LockGuard::operator=(LockGuard&& other) noexcept {
  if (this != &other) {
    release_lock(*this);
    path_ = std::move(other.path_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

LockGuard::~LockGuard() {
  release_lock(*this);
}

std::expected<LockGuard, LockError> acquire_lock(const std::filesystem::path& dir,
                                                 std::chrono::milliseconds timeout) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(LockError{LockError::Kind::Io, ec.message()});
  const auto path = dir / "device.lock";
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      std::string line = std::to_string(::getpid()) + "\n";
      // The lock is held by the file's existence; a failed write changes nothing.
      [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
      ::close(fd);
      return LockGuard(path);
    }
    int err = errno;
    if (err != EEXIST) {
      return std::unexpected(LockError{LockError::Kind::Io, std::strerror(err)});
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      std::int64_t mtime =
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      // A holder that died leaves its file; past 20 seconds it no longer counts.
      if (wall_ns() - mtime > kStaleNs && ::unlink(path.c_str()) == 0) continue;
    }
    if (std::chrono::steady_clock::now() - start >= timeout) {
      return std::unexpected(LockError{LockError::Kind::Timeout, {}});
    }
    std::this_thread::sleep_for(kPause);
  }
}

void release_lock(LockGuard& guard) {
  if (!guard.held_) return;
  ::unlink(guard.path_.c_str());
  guard.held_ = false;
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
  std::ifstream in(dir / "signed-out-at", std::ios::binary);
  if (!in) return 0;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return 0;
  return parse_stamp(buf.str());
}

std::int64_t next_stamp(std::int64_t now, std::int64_t old_stamp) {
  std::int64_t bumped =
      old_stamp == std::numeric_limits<std::int64_t>::max() ? old_stamp : old_stamp + 1;
  return std::max(now, bumped);
}

void write_signed_out_at(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string text = std::to_string(next_stamp(now_ms(), signed_out_at(dir))) + "\n";
  // Not through a link that someone else placed in the directory.
  int fd = ::open((dir / "signed-out-at").c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

} // namespace talvo::signin
