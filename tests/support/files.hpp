// Folders and files of a test: the fixture folder, the artefact folder kept after the run, a
// temporary folder removed with its owner, fake programs for PATH, and polling.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::test {

template <class T> using Result = std::expected<T, std::string>;
using namespace std::chrono_literals;

// tests/fixtures of the source tree (server.pem, ca.pem, ...).
std::filesystem::path fixtures_dir();

// ${build}/test-artifacts/<Suite.Test> of the running test (<Suite> during suite set-up,
// "global" outside any test); created on first use. Screenshots and process logs go here.
std::filesystem::path artifact_dir();

// Polls `done` every 20 ms until it gives true (true) or the time-out passes (false).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// The first entry of `list`, guarded by `mu`, that passes `pred`, waiting up to `timeout` for
// one. `pred` runs under the lock.
template <class T, class Pred>
std::optional<T> wait_first(std::mutex& mu, const std::vector<T>& list, const Pred& pred,
                            std::chrono::milliseconds timeout) {
  std::optional<T> found;
  wait_until(
      [&] {
        std::lock_guard lock(mu);
        for (const auto& entry : list) {
          if (pred(entry)) {
            found = entry;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

// The whole file, or an empty text when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// Writes text to the file, replacing it; false when it cannot be written.
bool write_text(const std::filesystem::path& path, std::string_view text);

// A fresh folder under /tmp, removed with everything in it when the owner goes (set
// TALVO_TEST_KEEP_TMP=1 to keep it for a look afterwards).
class TempDir {
public:
  // Throws std::runtime_error when no folder can be made: a test cannot go on without one.
  explicit TempDir(std::string_view prefix = "talvo-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// A folder of fake programs to put first on PATH (ShellOptions::fake_bin), or to be the whole
// PATH of a test process.
class FakePrograms {
public:
  FakePrograms();
  const std::filesystem::path& dir() const { return dir_.path(); }

  // A /bin/sh script `name` whose body is `script` (no "#!" line needed); with Exec::No it
  // lacks execute permission, so that starting it fails.
  enum class Exec { Yes, No };
  void add(std::string_view name, std::string_view script, Exec exec = Exec::Yes);
  void remove(std::string_view name);

  // A program that appends its arguments, one per line followed by an empty line, to
  // calls(name), prints `out` on standard output and exits with `exit_code`.
  void add_recorder(std::string_view name, std::string_view out = "", int exit_code = 0);

  // Where the recorder of `name` writes its calls.
  std::filesystem::path calls(std::string_view name) const;

  // A program that first adds its start to the folder's one start log, in order with the
  // starts of the other logged programs: its name and then each argument in brackets
  // ("spd-say [-r] [0] [--] [hi]"). Then it runs `script`.
  void add_logged(std::string_view name, std::string_view script = "", Exec exec = Exec::Yes);

  // The start log, one line per start, oldest first.
  std::vector<std::string> start_log() const;
  // The start log once it has `n` lines, or as it is when the time-out passes.
  std::vector<std::string> wait_start_log(std::size_t n, std::chrono::milliseconds timeout) const;
  void clear_start_log();

private:
  std::filesystem::path start_log_path() const { return dir_.path() / "starts.log"; }
  TempDir dir_;
};

// Text as a /bin/sh single-quoted word: 'it'\''s'.
std::string sh_quote(std::string_view text);

} // namespace talvo::test
