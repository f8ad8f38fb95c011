// Self-update: the page hands the shell an installer in base64 pieces, gets progress events,
// and asks for it to be checked, started, and the shell ended so the installer can replace it.
//
// One download at a time lives in the `UpdateSlot`, managed state registered empty by the
// setup hook: app.manage(std::make_shared<talvo::update::UpdateSlot>()).
#pragma once

#include "platform/shell/shell.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <talvo/settings.hpp>
#include <utility>
#include <vector>

namespace talvo::update {

using shell::Json;
using shell::Result;

inline constexpr std::string_view kProgressEvent = "talvo://update-progress";
inline constexpr std::string_view kStatePoisoned = "state poisoned";

// A mutex around a value that stays poisoned once a holder leaves by an exception: the data
// may be half-changed, so every later lock attempt gives "state poisoned".
template <class T> class PoisonMutex {
public:
  class Guard {
  public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), exceptions_(o.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!m_) return;
      if (std::uncaught_exceptions() > exceptions_) m_->poisoned_ = true;
      m_->mutex_.unlock();
    }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }

  private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* m) : m_(m), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* m_;
    int exceptions_;
  };

  // The value under the lock. Errors: "state poisoned".
  Result<Guard> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return std::unexpected(std::string(kStatePoisoned));
    }
    return Guard(this);
  }

private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

// The installer being received.
struct Download {
  std::filesystem::path path; // the update folder / installer name
  std::uint64_t total = 0;    // size the page announced; 0 means unknown
  std::uint64_t received = 0; // bytes appended so far
  // Where the installer went once its check passed: out of reach of begin and chunk, and
  // read-only. A later install checks and starts this file again. Empty before.
  std::filesystem::path checked;
};

struct UpdateSlot {
  PoisonMutex<std::optional<Download>> download;
};

// Payload of "talvo://update-progress".
struct UpdateProgress {
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::int32_t percent = 0; // 0 to 100, or -1 when total is 0
};

// What the commands need of the application, as plain callables so that the logic runs
// without a shell; `host_for` fills them from an AppHandle.
struct UpdateHost {
  // Sends an event with a JSON payload text to all listeners.
  std::function<Result<void>(std::string_view event, std::string payload)> emit;
  // Asks the event loop to exit with the code; false when the loop no longer takes requests.
  std::function<bool(int code)> request_exit;
  // The application's exit clean-up.
  std::function<void()> run_exit_cleanup;
};

inline UpdateHost host_for(const shell::AppHandle& app) {
  return UpdateHost{
      [app](std::string_view event, std::string payload) {
        return app.emit(event, std::move(payload));
      },
      [app](int code) { return app.request_exit(code); },
      [app] { app.run_exit_cleanup(); },
  };
}

// --- Pure rules ---------------------------------------------------------------------------

// The installer name kept from a page-given file name. Errors: "bad installer name",
// "unsupported installer kind".
Result<std::string> installer_name(std::string_view filename);

// Decodes one base64 piece (blanks skipped, the first "=" ends it, leftover bits dropped).
// Errors: "bad base64".
Result<std::string> decode_base64(std::string_view data);

// received / total as a percentage, halves away from zero, at most 100; -1 when total is 0.
std::int32_t progress_percent(std::uint64_t received, std::uint64_t total);

// {"received":R,"total":T,"percent":P}
std::string progress_payload(const UpdateProgress& p);

// The program and arguments that start an installer at `path`.
struct Launch {
  std::string program;
  std::vector<std::string> args;
  std::uint32_t creation_flags = 0;
};
Launch launch_for(const std::filesystem::path& path);

// --- Commands -----------------------------------------------------------------------------

// Creates (or truncates) the installer file and puts a fresh Download in the slot. Answers the
// file's full path. The update folder is "talvo-update" under XDG_RUNTIME_DIR when that is set
// and not empty, else under the temporary folder; where that name is another user's,
// "talvo-update-" + our user id beside it. Errors: "bad installer name", "unsupported installer
// kind", "unsupported installer kind on this system" (.exe, .msi), "update folder is not
// private" (also when both names are another user's), "state poisoned", the system's text.
Result<Json> talvo_update_begin(UpdateSlot& slot, std::string filename,
                                std::optional<std::uint64_t> total);

// Appends one base64 piece and then emits the progress event (its failure is dropped).
// Answers null. Errors: "bad base64", "state poisoned", "no download in progress", the
// system's text.
Result<Json> update_chunk(const UpdateHost& host, UpdateSlot& slot, const std::string& data);

// Checks length and size, sets the file aside (Download::checked) so that no later command can
// change it, checks the publisher's signature on it, starts it without waiting and starts the
// thread that ends the shell 900 ms later. Answers the path
// that begin gave. Errors:
// "state poisoned", "no download in progress", "incomplete download", "size mismatch", the
// signature errors ("no trusted installer publisher", "installer signature missing",
// "installer signature invalid", "installer unreadable"), "update folder is not private",
// "Failed to start installer: " + the system's text.
Result<Json> update_install(const UpdateHost& host, UpdateSlot& slot,
                            std::string_view publisher_key = settings::kInstallerPublisherKey);

// Emits the progress event with its compact payload; the emitter's result.
Result<void> emit_update_progress(const UpdateHost& host, const UpdateProgress& p);

// Body of the thread started after a launch: sleeps 900 ms, asks the loop to exit with 0, and
// when that cannot be delivered runs the exit clean-up and ends the process with 0.
void exit_after_install(const UpdateHost& host);

inline Result<Json> talvo_update_chunk(const shell::AppHandle& app, UpdateSlot& slot,
                                       const std::string& data) {
  return update_chunk(host_for(app), slot, data);
}
inline Result<Json> talvo_update_install(const shell::AppHandle& app, UpdateSlot& slot) {
  return update_install(host_for(app), slot);
}

} // namespace talvo::update
