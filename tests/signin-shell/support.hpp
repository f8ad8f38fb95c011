// Pieces of the shell's sign-in tests: a capture of standard error, the sign-in lines in it,
// the shared record in the session's Secret Service and a lock held elsewhere. The environment
// guards and the local HTTPS server on the application host are tests/support's.
#pragma once

#include "tests/support/env.hpp"
#include "tests/support/files.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/shared_record.hpp"
#include "tests/support/tls_server.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace talvo::signin::test {

using namespace std::chrono_literals;

using talvo::test::clear_shared_record;
using talvo::test::Reply;
using talvo::test::routes;
using talvo::test::ScopedEnv;
using talvo::test::shared_record_text;
using talvo::test::store_shared_record;
using talvo::test::TempDir;
using talvo::test::TlsServer;

// Everything written to file descriptor 2 while it lives, from any thread.
class StderrCapture {
public:
  StderrCapture();
  ~StderrCapture();
  // Stops the capture (once) and gives the text.
  std::string text();

private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
  std::optional<std::string> text_;
};

// The "[talvo-signin] " lines of a capture, without prefix and line feed.
std::vector<std::string> signin_lines(const std::string& captured);

// A lock file as another process leaves it while it works: fresh, so waiters time out.
void hold_lock(const std::filesystem::path& dir);

} // namespace talvo::signin::test
