/*
 * Points descriptor 2 at a temporary file and reads it back as text, filters the sign-in lines out
 * of such text, and plants a lock file for tests that need one held.
 */
#include "tests/signin-shell/support.hpp"

#include "platform/credstore/credstore.hpp"
#include "shared-signin/src/ctx.hpp"
#include "shared-signin/src/record.hpp"
#include "shared-signin/src/store.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace talvo::signin::test {

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  file_ = std::tmpfile();
  saved_ = ::dup(2);
  ::dup2(::fileno(file_), 2);
}

// Restores descriptor 2 even when a test never asked for the text.
StderrCapture::~StderrCapture() {
  (void)text();
}

std::string StderrCapture::text() {
  if (!text_) {
    // Flushed while descriptor 2 still leads to the file, or buffered output would miss the
    // capture.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::string out;
    std::rewind(file_);
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file_))
      out.append(buf, n);
    std::fclose(file_);
    text_ = std::move(out);
  }
  return *text_;
}

std::vector<std::string> signin_lines(const std::string& captured) {
  std::vector<std::string> lines;
  std::istringstream in(captured);
  const std::string prefix = "[talvo-signin] ";
  for (std::string line; std::getline(in, line);) {
    // "[talvo-signin] mint: no-vault" gives "mint: no-vault"; lines without the prefix are
    // dropped.
    if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
  }
  return lines;
}

void hold_lock(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "device.lock") << "1\n";
}

} // namespace talvo::signin::test
