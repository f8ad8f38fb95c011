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
//
// Whatever the path, the folder is used only as this user's own: created 0700, and before each
// use it must be a real directory (not a link) owned by this user with no group or other access
// (one that others could read but not write, as older shells made it, is made private first).
// A folder that fails this is not used (acquire_lock gives Folder, signed_out_at 0, and
// write_signed_out_at writes nothing and says why), and one diagnostic line per process names
// it. Files in it are opened without following links and without blocking, and must be regular
// files.
std::filesystem::path signin_dir();

// The hash of HOME that names the directory (32-bit FNV-1a from 0x84222325).
std::uint32_t home_hash(std::string_view home);

struct LockError {
  enum class Kind {
    Timeout, // device.lock stayed, fresh, for the whole time-out
    Folder,  // the sign-in folder cannot be used: not ours (see signin_dir), or not to be made
    Io,      // the lock file could not be made
  };
  Kind kind;
  std::string text; // why: the I/O error's display text, or what is wrong with the folder;
                    // empty for Timeout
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

  // Which file we created: a lock file at the path that is not this one is someone else's.
  struct FileId {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileId&) const = default;
  };

private:
  friend std::expected<LockGuard, LockError> acquire_lock(const std::filesystem::path&,
                                                          std::chrono::milliseconds);
  friend void release_lock(LockGuard& guard);
  LockGuard(std::filesystem::path path, int dir_fd, FileId id)
      : path_(std::move(path)), dir_fd_(dir_fd), id_(id), held_(true) {}
  void close_dir();

  std::filesystem::path path_;
  int dir_fd_ = -1; // the sign-in folder, as checked when the lock was taken
  FileId id_;
  bool held_ = false;
};

// Creates dir/device.lock (creating dir first), retrying every 40 ms until the time-out; a lock
// file whose modification time is more than 20 seconds away from now (old, or in the future
// after the clock was set back) is removed and retried at once. A time-out of zero makes one
// attempt. Errors: Timeout; Folder; Io.
//
// Takers of a stale lock, and holders releasing theirs, take turns through a flock() on the
// folder, so a lock file is removed only by whoever found that very file stale, or by the
// holder who created it. Shells that know only the lock file itself still interoperate.
std::expected<LockGuard, LockError> acquire_lock(const std::filesystem::path& dir,
                                                 std::chrono::milliseconds timeout);

// Removes the guard's file if it is held and still the one it created (a failure is
// ignored); a second call does nothing.
void release_lock(LockGuard& guard);

// The stamp in dir/signed-out-at; 0 when missing, unreadable, not a regular file, longer than a
// stamp can be (21 characters and a line feed) or not a 64-bit decimal.
std::int64_t signed_out_at(const std::filesystem::path& dir);

// The stamp that a sign-out writes: the larger of now and the old stamp + 1.
std::int64_t next_stamp(std::int64_t now, std::int64_t old_stamp);

// Writes next_stamp(now_ms(), signed_out_at(dir)) and a line feed, creating dir if needed.
// The new stamp replaces the old at once (a file beside it, renamed over it), so a reader sees
// the old stamp or the new one, never a part; where there is no room for that file (a full
// disk) the old file is overwritten in place. Temporary files of writers that died are removed.
// Error: a text naming the folder and what kept the stamp from rising (a folder not ours, the
// system's error).
[[nodiscard]] std::expected<void, std::string>
write_signed_out_at(const std::filesystem::path& dir);

// Reads a stamp text: trimmed of Unicode white space, an optional sign and digits; else 0.
std::int64_t parse_stamp(std::string_view text);

} // namespace talvo::signin
