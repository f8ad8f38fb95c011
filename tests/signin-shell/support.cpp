#include "tests/signin-shell/support.hpp"

#include "platform/credstore/credstore.hpp"
#include "shared-signin/src/ctx.hpp"
#include "shared-signin/src/record.hpp"
#include "shared-signin/src/store.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <httplib.h>
#include <sstream>
#include <unistd.h>

namespace talvo::signin::test {

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  file_ = std::tmpfile();
  saved_ = ::dup(2);
  ::dup2(::fileno(file_), 2);
}

StderrCapture::~StderrCapture() {
  (void)text();
}

std::string StderrCapture::text() {
  if (!text_) {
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
    if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
  }
  return lines;
}

std::optional<std::string> stored_text() {
  auto ident = store_ident();
  auto entry = credstore::open(ident.service, ident.user);
  if (!entry) return std::nullopt;
  auto got = credstore::get_password(*entry);
  if (!got) return std::nullopt;
  return *got;
}

void store_record(const std::string& user_id, const std::string& refresh_token,
                  std::int64_t updated_at) {
  auto ident = store_ident();
  auto entry = credstore::open(ident.service, ident.user);
  ASSERT_TRUE(entry);
  std::string text = "{\"v\":1,\"user_id\":\"" + user_id + "\",\"refresh_token\":\"" +
                     refresh_token + "\",\"updated_at\":" + std::to_string(updated_at) + "}";
  ASSERT_TRUE(credstore::set_password(*entry, text));
}

void clear_store() {
  auto ident = store_ident();
  if (auto entry = credstore::open(ident.service, ident.user))
    (void)credstore::delete_entry(*entry);
}

struct TlsServer::State {
  mutable std::mutex mu;
  std::map<std::string, Reply> routes;
  std::vector<Seen> seen;
};

TlsServer::TlsServer(std::map<std::string, Reply> routes) : state_(std::make_shared<State>()) {
  state_->routes = std::move(routes);
  const std::string fixtures = TALVO_SIGNIN_SHELL_FIXTURES;
  server_ = std::make_unique<httplib::SSLServer>((fixtures + "/server.pem").c_str(),
                                                 (fixtures + "/server.key").c_str());
  server_->Post(".*", [state = state_](const httplib::Request& req, httplib::Response& res) {
    Reply reply{404, "{}"};
    {
      std::lock_guard lock(state->mu);
      Seen s{req.path, req.body, "<none>", req.get_header_value("User-Agent")};
      if (req.has_header("Authorization")) s.authorization = req.get_header_value("Authorization");
      state->seen.push_back(std::move(s));
      if (auto it = state->routes.find(req.path); it != state->routes.end()) reply = it->second;
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  });
  // httplib's default adds SO_REUSEPORT, with which two servers on one address both bind and
  // share its connections. Without it, a bind fails while anyone else holds the address.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const char* ip = std::getenv("TALVO_TEST_IP");
  // The address is this ctest entry's, but a window test's server may hold it for a while.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  bool bound = false;
  while (!(bound = server_->bind_to_port(ip ? ip : "127.0.0.1", 443)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  if (!bound) {
    ADD_FAILURE() << "cannot listen on " << (ip ? ip : "127.0.0.1") << ":443";
    return;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running())
    std::this_thread::sleep_for(5ms);
}

TlsServer::~TlsServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<Seen> TlsServer::seen() const {
  std::lock_guard lock(state_->mu);
  return state_->seen;
}

std::size_t TlsServer::count(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  std::size_t n = 0;
  for (const auto& s : state_->seen)
    n += s.path == path;
  return n;
}

void hold_lock(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "device.lock") << "1\n";
}

} // namespace talvo::signin::test
