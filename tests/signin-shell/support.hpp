// Pieces of the shell's sign-in tests: a per-test sign-in directory, environment guards, a
// capture of standard error, the shared record in the session's Secret Service, and a local
// HTTPS server on the application host that records what it is sent.
#pragma once

#include "tests/support/keyring.hpp"
#include "tests/support/files.hpp"

#include <chrono>
#include <filesystem>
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
}

namespace talvo::signin::test {

using namespace std::chrono_literals;

using TempDir = talvo::test::TempDir;

// Sets (or with nullopt unsets) a variable, and puts the old value back when it goes.
class ScopedEnv {
public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name_;
  std::optional<std::string> old_;
};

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


// The shared entry's record text as stored, or nullopt when there is none (or the store fails).
std::optional<std::string> stored_text();
// Stores the record {v:1, user_id, refresh_token, updated_at}; fails the test when it cannot.
void store_record(const std::string& user_id, const std::string& refresh_token,
                  std::int64_t updated_at = 1700000000000);
void clear_store();

struct Seen {
  std::string path;
  std::string body;
  std::string authorization; // "<none>" when absent
  std::string user_agent;
};

struct Reply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

// HTTPS with the fixture certificate on TALVO_TEST_IP:443 (the application host inside
// run-in-hostns). POSTs to a registered path get its reply; others get 404.
class TlsServer {
public:
  explicit TlsServer(std::map<std::string, Reply> routes);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  std::vector<Seen> seen() const;
  std::size_t count(const std::string& path) const;

private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
};

// A lock file as another process leaves it while it works: fresh, so waiters time out.
void hold_lock(const std::filesystem::path& dir);

} // namespace talvo::signin::test
