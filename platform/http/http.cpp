#include "platform/http/http.hpp"

#include <algorithm>
#include <curl/curl.h>
#include <mutex>
#include <string_view>

namespace talvo::http {
namespace {

using Clock = std::chrono::steady_clock;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

bool header_name_ok(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7F && c != ':';
  });
}

// Field values may hold visible characters, spaces, tabs and bytes above 0x7F; a control
// character could end the header early and smuggle another one in.
bool header_value_ok(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

// What the callbacks learn of one transfer.
struct Transfer {
  std::size_t max_body = 0;
  bool read_body = true;
  int status = 0;
  bool headers_done = false;
  Clock::time_point status_at;
  std::string body;
  bool too_long = false;

  bool success() const { return status >= 200 && status <= 299; }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 1xx or on a new connection) starts the reply over.
    t->headers_done = false;
    t->status = 0;
    auto sp = line.find(' ');
    if (sp == std::string_view::npos || sp + 4 > line.size()) return 0; // malformed: abort
    int code = 0;
    for (std::size_t i = sp + 1; i < sp + 4; ++i) {
      if (line[i] < '0' || line[i] > '9') return 0;
      code = code * 10 + (line[i] - '0');
    }
    t->status = code;
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    if (t->status >= 200) {
      t->headers_done = true;
      t->status_at = Clock::now();
      // Only a 2xx body is of use; anything else is dropped unread.
      if (!t->success() || !t->read_body) return 0;
    }
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > t->max_body) {
    t->too_long = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

std::once_flag g_global_init;
CURLcode g_global_status = CURLE_OK;

} // namespace

struct Client::Impl {
  Config config;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::optional<Clock::time_point> total_end; // set by the first request
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

const Config& Client::config() const {
  return impl_->config;
}

std::expected<Client, std::string> Client::build(const Config& config) {
  std::call_once(g_global_init, [] { g_global_status = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_global_status != CURLE_OK) return std::unexpected(curl_easy_strerror(g_global_status));
  if (config.user_agent && !header_value_ok(*config.user_agent)) {
    return std::unexpected("invalid User-Agent");
  }
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  impl->multi.reset(curl_multi_init());
  impl->easy.reset(curl_easy_init());
  if (!impl->multi || !impl->easy) return std::unexpected("the HTTP library could not be set up");
  return Client(std::move(impl));
}

std::expected<Response, std::string> Client::post(const Request& request) {
  const Config& cfg = impl_->config;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& h : request.headers) {
    // The value is never quoted in the error: it may be a credential.
    if (!header_name_ok(h.name) || !header_value_ok(h.value)) {
      return std::unexpected("invalid header " +
                             (header_name_ok(h.name) ? h.name : std::string("name")));
    }
    std::string line = h.name + (h.value.empty() ? ";" : ": " + h.value);
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return std::unexpected("out of memory");
    headers.release();
    headers.reset(next);
  }
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies and wait for it.
  curl_slist* next = curl_slist_append(headers.get(), "Expect:");
  if (!next) return std::unexpected("out of memory");
  headers.release();
  headers.reset(next);

  const auto start = Clock::now();
  if (cfg.total_timeout && !impl_->total_end) impl_->total_end = start + *cfg.total_timeout;
  if (impl_->total_end && start >= *impl_->total_end)
    return std::unexpected("no time left for this request");

  CURL* easy = impl_->easy.get();
  curl_easy_reset(easy);
  Transfer t;
  t.max_body = cfg.max_body;
  t.read_body = request.read_body;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // The look-up runs on a thread of curl's own. When a deadline gives up on it (name servers
  // that never answer take glibc 10 s for one server, 28 s for three), that thread is left to
  // end by itself: waiting for it would stretch the request far past its deadline.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  if (cfg.user_agent) curl_easy_setopt(easy, CURLOPT_USERAGENT, cfg.user_agent->c_str());
  if (cfg.connect_timeout) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(cfg.connect_timeout->count()));
  }
  // Behind a proxy, the proxy's own answer to CONNECT must never pass for the server's status:
  // its headers stay out of the callback, and a refused or broken tunnel is a failure with no
  // status at all.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);

  CURLM* multi = impl_->multi.get();
  if (curl_multi_add_handle(multi, easy) != CURLM_OK)
    return std::unexpected("the request could not be started");

  std::optional<CURLcode> result;
  bool timed_out = false;
  for (;;) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
    }
    if (result) break;
    auto deadline = t.headers_done ? t.status_at + cfg.body_timeout : start + cfg.status_timeout;
    if (impl_->total_end) deadline = std::min(deadline, *impl_->total_end);
    auto now = Clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(wait, 100)), nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);

  auto curl_text = [&](CURLcode code) {
    return std::string(errbuf[0] ? errbuf : curl_easy_strerror(code));
  };
  if (!t.headers_done) {
    if (timed_out) return std::unexpected("no reply status within the time-out");
    if (result && *result == CURLE_OK) return std::unexpected("the reply had no status");
    return std::unexpected(curl_text(*result));
  }
  Response response;
  response.status = t.status;
  if (!t.success() || !t.read_body) {
    response.body = std::unexpected("not read");
  } else if (timed_out) {
    response.body = std::unexpected("the body did not arrive within the time-out");
  } else if (t.too_long) {
    response.body = std::unexpected("the body is too long");
  } else if (*result != CURLE_OK) {
    response.body = std::unexpected(curl_text(*result));
  } else {
    response.body = std::move(t.body);
  }
  return response;
}

} // namespace talvo::http
