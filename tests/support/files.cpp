/*
 * Gives tests their folders, file access, polling and fake programs. FakePrograms writes shell
 * scripts into a TempDir it owns, so they vanish with it. Recorders append to a file per program
 * and logged programs to one shared log, which the test reads back through read_text(), waiting
 * with wait_until() when the starts happen in another process.
 */
#include "tests/support/files.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

namespace talvo::test {

std::filesystem::path fixtures_dir() {
  return TALVO_TEST_FIXTURES_DIR;
}

std::filesystem::path artifact_dir() {
  std::string name = "global";
  auto* unit = ::testing::UnitTest::GetInstance();
  // The running test is asked for first, as its suite is also current then; the suite alone counts
  // during set-up and tear-down.
  if (const auto* info = unit->current_test_info()) {
    name = std::string(info->test_suite_name()) + "." + info->name();
  } else if (const auto* suite = unit->current_test_suite()) {
    name = suite->name();
  }
  for (char& c : name) {
    // A name such as "Sizes/Grid.Fits/0" becomes "Sizes_Grid.Fits_0", one folder and not three
    // levels.
    if (c == '/') c = '_'; // parameterised names
  }
  std::filesystem::path dir = std::filesystem::path(TALVO_TEST_ARTIFACTS_DIR) / name;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

// The condition is checked before the clock, so it runs at least once even with a zero timeout. It
// may run again after the end time, following the last sleep.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

TempDir::TempDir(std::string_view prefix) {
  std::string templ = "/tmp/" + std::string(prefix) + ".XXXXXX";
  // mkdtemp replaces the X characters in place, so templ holds the real path afterwards.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + templ);
  path_ = templ;
}

TempDir::~TempDir() {
  const char* keep = std::getenv("TALVO_TEST_KEEP_TMP");
  if (keep != nullptr && std::string_view(keep) == "1") return;
  std::error_code ec;
  // The error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

FakePrograms::FakePrograms() : dir_("talvo-fakebin") {}

void FakePrograms::add(std::string_view name, std::string_view script, Exec exec) {
  const auto path = dir_.path() / std::string(name);
  write_text(path, "#!/bin/sh\n" + std::string(script) + "\n");
  // A newly written file has no execute permission. Setting the mode both ways also lets a second
  // add() of the same name change it.
  chmod(path.c_str(), exec == Exec::Yes ? 0755 : 0644);
}

void FakePrograms::remove(std::string_view name) {
  std::error_code ec;
  std::filesystem::remove(dir_.path() / std::string(name), ec);
}

std::filesystem::path FakePrograms::calls(std::string_view name) const {
  return dir_.path() / (std::string(name) + ".calls");
}

// A call with the arguments a and "b c" appends the lines "a", "b c" and an empty one. The output
// is passed as an argument to printf '%s', so percent signs and backslashes in it come out
// unchanged.
void FakePrograms::add_recorder(std::string_view name, std::string_view out, int exit_code) {
  std::string script = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " +
                       sh_quote(calls(name).string()) + "\necho >> " +
                       sh_quote(calls(name).string()) + "\nprintf '%s' " + sh_quote(out) +
                       "\nexit " + std::to_string(exit_code);
  add(name, script);
}

// The braces gather all the printf calls under one redirection, and the line is written before the
// script's own body runs. With Exec::No the script cannot be started directly, so such an attempt
// leaves no line.
void FakePrograms::add_logged(std::string_view name, std::string_view script, Exec exec) {
  add(name,
      "{ printf '%s' " + sh_quote(name) +
          "; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'; } >> " +
          sh_quote(start_log_path().string()) + "\n" + std::string(script),
      exec);
}

// Before the first start there is no log file; read_text() then gives an empty text and the result
// is an empty list.
std::vector<std::string> FakePrograms::start_log() const {
  std::istringstream in(read_text(start_log_path()));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::vector<std::string> FakePrograms::wait_start_log(std::size_t n,
                                                      std::chrono::milliseconds timeout) const {
  std::vector<std::string> lines;
  // Each poll reads the log anew, so after a time-out lines holds the last reading, possibly with
  // fewer than n entries.
  wait_until(
      [&] {
        lines = start_log();
        return lines.size() >= n;
      },
      timeout);
  return lines;
}

void FakePrograms::clear_start_log() {
  std::error_code ec;
  // A log that does not exist yet is no error here.
  std::filesystem::remove(start_log_path(), ec);
}

} // namespace talvo::test
