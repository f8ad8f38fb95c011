// Shared pieces of the sign-in tests: child processes with captured output, temporary
// folders, the local TLS test server and a raw TCP server for broken peers.
#pragma once

#include "tests/support/keyring.hpp"
#include "tests/support/files.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
} // namespace httplib

namespace talvo::signin::test {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

std::filesystem::path fixtures();

using TempDir = talvo::test::TempDir;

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

// The loopback address that this test's servers listen on (TALVO_TEST_IP), port 443; the
// platform's host names resolve to it inside run-in-hostns.
std::string test_ip();


struct Seen {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers; // names in lower case
  std::string body;
  std::string header(const std::string& lower_name) const;
  std::size_t count(const std::string& lower_name) const { return headers.count(lower_name); }
};

// An HTTPS server on test_ip():443 with the fixture certificate (or another one). Every POST
// is recorded, then answered by the handler.
class TlsServer {
public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&,
                                     const std::function<bool()>& stopping)>;
  explicit TlsServer(Handler handler, const std::string& cert = "server.pem",
                     const std::string& key = "server.key");
  ~TlsServer();
  std::vector<Seen> seen();
  // Sleeps up to `d`, returning early (false) when the server stops.
  static bool pause(std::chrono::milliseconds d, const std::function<bool()>& stopping);

private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
};

// Answers JSON with a status.
TlsServer::Handler reply(int status, std::string body);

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
