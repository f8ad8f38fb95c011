// The sign-in directory shared by the maker's shells of one user, its lock file device.lock
// and its sign-out stamp signed-out-at, and the wall clock in milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace talvo::signin {

// Unix time in milliseconds; 0 before 1970.
std::int64_t now_ms();

// TALVO_SIGNIN_DIR when set and not empty, unchanged; else XDG_RUNTIME_DIR (or the temporary
// folder) joined with "talvo-signin-" + the FNV-1a hash of HOME as 8 hex digits.
std::filesystem::path signin_dir();

// The hash of HOME that names the directory (32-bit FNV-1a from 0x84222325).
std::uint32_t home_hash(std::string_view home);

struct LockError {
  enum class Kind {
    Timeout, // device.lock stayed, fresh, for the whole time-out
    Io,      // the directory or the file could not be made
  };
  Kind kind;
  std::string text; // display text of the I/O error; empty for Timeout
};

// The held lock; releases itself when it goes out of scope.
class LockGuard {
public:
  LockGuard(LockGuard&& other) noexcept;
  LockGuard& operator=(LockGuard&& other) noexcept;
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard();

  bool held() const { return held_; }
  const std::filesystem::path& path() const { return path_; }

private:
  friend std::expected<LockGuard, LockError> acquire_lock(const std::filesystem::path&,
                                                          std::chrono::milliseconds);
  friend void release_lock(LockGuard& guard);
  explicit LockGuard(std::filesystem::path path) : path_(std::move(path)), held_(true) {}
  std::filesystem::path path_;
  bool held_ = false;
};

// Creates dir/device.lock (creating dir first), retrying every 40 ms until the time-out; a lock
// file whose modification time is more than 20 seconds old is removed and retried at once.
// A time-out of zero makes one attempt. Errors: Timeout; Io.
std::expected<LockGuard, LockError> acquire_lock(const std::filesystem::path& dir,
                                                 std::chrono::milliseconds timeout);

// Removes the guard's file if it is held (a failure is ignored); a second call does nothing.
void release_lock(LockGuard& guard);

// The stamp in dir/signed-out-at; 0 when missing, unreadable or not a 64-bit decimal.
std::int64_t signed_out_at(const std::filesystem::path& dir);

// The stamp that a sign-out writes: the larger of now and the old stamp + 1.
std::int64_t next_stamp(std::int64_t now, std::int64_t old_stamp);

// Writes next_stamp(now_ms(), signed_out_at(dir)) and a line feed, creating dir if needed;
// failures are ignored.
void write_signed_out_at(const std::filesystem::path& dir);

// Reads a stamp text: trimmed of Unicode white space, an optional sign and digits; else 0.
std::int64_t parse_stamp(std::string_view text);

} // namespace talvo::signin
