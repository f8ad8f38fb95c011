// Shared pieces of the sign-in tests: child processes with captured output, temporary
// folders, the local TLS test server (tests/support) and a raw TCP server for broken peers.
#pragma once

#include "tests/support/files.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/tls_server.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace talvo::signin::test {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

using talvo::test::HttpRequest;
using talvo::test::reply;
using talvo::test::TempDir;
using talvo::test::test_ip;
using talvo::test::TlsServer;

struct RunResult {
  int code = -1; // exit code; 128 + signal
  std::string out;
  std::string err;
  Seconds elapsed{};
};

// Runs argv (argv[0] a path) to its end with extra "NAME=value" entries over the test's own
// environment ("NAME=" with nothing after it and a "-" prefix, "-NAME", removes one).
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// Runs this test binary in a helper mode (see helper_main).
RunResult run_helper(const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {});

// The running test binary.
std::string self_exe();

// A plain TCP listener on test_ip():443 that accepts and then either holds every connection
// silently or resets it once the client has sent something.
class RawServer {
public:
  enum class Mode { Hold, Reset };
  explicit RawServer(Mode mode);
  ~RawServer();

private:
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// The helper modes of a test binary, run when it is started as "<binary> --signin-helper ARGS".
// A binary without helpers keeps the default, which exits with 99.
int signin_helper(const std::vector<std::string>& args);

} // namespace talvo::signin::test
