// The offline page in the real shell. The panel host is made unreachable by giving the shell a
// start address on a port of the test server's address where nothing listens (connection
// refused); a server started later on that port plays the panel coming back.
#include "tests/support/files.hpp"
#include "tests/support/panel_server.hpp"
#include "tests/support/shell_fixture.hpp"
#include "tests/support/tls_server.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <talvo/settings.hpp>
#include <unistd.h>

// Last: Xlib defines macros (Success, None, Bool) that the headers above would trip over.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace talvo::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kPanelUrl(settings::kPanelUrl);
const std::string kPanelTarget = "/app/orvanel?standalone=1&sv=1.0.0.4";
constexpr Rgb kDark{0x0b, 0x12, 0x20};   // the offline page's background
constexpr Rgb kButton{0x2f, 0x8f, 0x5b}; // its retry button
constexpr Rgb kText{0xe6, 0xed, 0xf6};   // its heading
constexpr Rgb kPanel{0x1e, 0x90, 0xff};  // panel_page's default background

const HttpResponse kChallenge{.status = 401,
                              .body = "<p>sign in</p>",
                              .headers = {{"WWW-Authenticate", "Basic realm=\"talvo\""}}};
const HttpResponse kAttachment{
    .body = "<p>a page to save</p>",
    .headers = {{"Content-Disposition", "attachment; filename=\"panel.html\""}}};
const HttpResponse kUnshowableType{.content_type = "application/x-talvo-archive",
                                   .body = "PK\x03\x04 not for the view"};

double secs(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A port of `address` that nobody listens on, outside the range the kernel hands out to
// outgoing connections, so that it stays free until the test binds it.
int free_port(const std::string& address) {
  for (int i = 0; i < 10000; ++i) {
    const int port = 20000 + static_cast<int>((getpid() * 7 + i) % 10000);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    const int rc = bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    close(fd);
    if (rc == 0) return port;
  }
  return 0;
}

// The panel coming back on the port where nothing listened: one page for every GET, 204 for
// anything else.
TlsServer::Handler panel_back(std::string page) {
  return [page = std::move(page)](const httplib::Request& in, httplib::Response& out, const auto&) {
    if (in.method == "GET")
      out.set_content(page, "text/html; charset=utf-8");
    else
      out.status = 204;
  };
}

// A predicate for TlsServer::wait_request: the method, and a target that begins with `prefix`.
std::function<bool(const HttpRequest&)> request_for(std::string method, std::string prefix) {
  return [method = std::move(method), prefix = std::move(prefix)](const HttpRequest& r) {
    return r.method == method && r.target.starts_with(prefix);
  };
}

// The box of the pixels within `tolerance` of `colour`; none when fewer than `min_count`.
std::optional<Geometry> box_of(const Image& img, Rgb colour, int tolerance = 6,
                               int min_count = 200) {
  int x0 = img.width, y0 = img.height, x1 = -1, y1 = -1, n = 0;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      const Rgb p = img.pixel(x, y);
      if (std::abs(p.r - colour.r) <= tolerance && std::abs(p.g - colour.g) <= tolerance &&
          std::abs(p.b - colour.b) <= tolerance) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        ++n;
      }
    }
  }
  if (n < min_count) return std::nullopt;
  return Geometry{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// Pixels that differ by more than a trace of anti-aliasing, and their box.
struct Difference {
  long count = 0;
  Geometry box;
};
Difference difference(const Image& a, const Image& b) {
  Difference d;
  if (a.width != b.width || a.height != b.height) return {-1, {}};
  int x0 = a.width, y0 = a.height, x1 = -1, y1 = -1;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const Rgb p = a.pixel(x, y), q = b.pixel(x, y);
      if (std::abs(p.r - q.r) > 16 || std::abs(p.g - q.g) > 16 || std::abs(p.b - q.b) > 16) {
        ++d.count;
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
    }
  }
  if (d.count > 0) d.box = {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
  return d;
}

bool offline_look(const Image& img) {
  return img.share_of(kDark, {0, 0, img.width, img.height}) > 0.85 &&
         box_of(img, kButton).has_value();
}

// A press and release of the first mouse button at a point of the screen, as a user clicks.
bool click(const std::string& display, int x, int y) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  int ev = 0, err = 0, major = 0, minor = 0;
  const bool ok = XTestQueryExtension(dpy, &ev, &err, &major, &minor);
  if (ok) {
    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
    XSync(dpy, False);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
  }
  XCloseDisplay(dpy);
  return ok;
}

// The offline template with the texts a given status should show, served as a normal page, to
// be rendered by a second shell for comparison.
std::string reference_page(int status, const std::string& self) {
  std::string page = read_text(TALVO_OFFLINE_TEMPLATE);
  auto put = [&](std::string_view key, const std::string& text) {
    for (auto at = page.find(key); at != std::string::npos; at = page.find(key, at + text.size()))
      page.replace(at, key.size(), text);
  };
  put("{{title}}", "Orvanel");
  put("{{code}}", "کدِ خطا · error " + std::to_string(status));
  put("{{retry}}", Json(self).dump());
  return page;
}

class OfflineWindow : public ShellFixture {
protected:
  void SetUp() override {
    ShellFixture::SetUp();
    if (HasFatalFailure()) return;
    port_ = free_port(server().address());
    ASSERT_NE(port_, 0) << "no free port on " << server().address();
  }

  // The start address on the port where nothing listens, with the panel's own path and query.
  std::string unreachable(std::string_view path_and_query = kPanelTarget) const {
    return "https://app.talvo.example:" + std::to_string(port_) + std::string(path_and_query);
  }

  // A capture that passes `look` and stays the same for 300 ms: WebKit has finished painting.
  std::optional<Image> settled(WindowId w, const std::function<bool(const Image&)>& look,
                               std::chrono::milliseconds timeout) {
    std::optional<Image> last;
    wait_until(
        [&] {
          auto a = x().capture(w);
          if (!a || !look(*a)) return false;
          std::this_thread::sleep_for(300ms);
          auto b = x().capture(w);
          if (!b || difference(*a, *b).count != 0) return false;
          last = std::move(*b);
          return true;
        },
        timeout);
    return last;
  }

  // The moment the window first shows the offline page, polled every 20 ms.
  std::optional<Clock::time_point> wait_offline(WindowId w, std::chrono::milliseconds timeout) {
    std::optional<Clock::time_point> at;
    wait_until(
        [&] {
          auto img = x().capture(w);
          if (!img || !offline_look(*img)) return false;
          at = Clock::now();
          return true;
        },
        timeout);
    return at;
  }

  // The window of a shell once it is maximized.
  std::optional<WindowId> maximized_window(ShellProcess& shell) {
    auto w = main_window(shell);
    if (w && !wait_until([&] { return x().maximized(*w); }, 10s)) ADD_FAILURE() << "not maximized";
    return w;
  }

  void expect_offline_and_retry(const std::vector<std::pair<std::string, HttpResponse>>& answers);

  int port_ = 0;
};

// A listener that takes each connection and closes it after reading what came: a server that
// ends the connection during the TLS handshake.
class Closer {
public:
  bool start(const std::string& address, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(fd_, 16) != 0)
      return false;
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)!read(c, buf, sizeof buf);
        close(c);
      }
    });
    return true;
  }
  ~Closer() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR), close(fd_);
    if (thread_.joinable()) thread_.join();
  }

private:
  int fd_ = -1;
  std::thread thread_;
};

// Each cause of a failed navigation in the main window shows the offline page with its own
// code, pixel for pixel the template filled with that code.
TEST_F(OfflineWindow, EachFailureShowsItsCode) {
  const std::string addr = server().address();
  // The causes, each on a port of its own next to the one where nothing listens.
  const int untrusted_port = port_ + 1;
  TlsServer untrusted(
      [](const httplib::Request&, httplib::Response& res, const auto&) {
        res.set_content("untrusted", "text/plain");
      },
      {.address = addr, .port = untrusted_port, .cert = "untrusted.pem", .key = "untrusted.key"});
  const int plain_port = untrusted_port + 1;
  httplib::Server plain;
  plain.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain http", "text/plain");
  });
  ASSERT_TRUE(plain.bind_to_port(addr, plain_port));
  std::thread plain_thread([&] { plain.listen_after_bind(); });
  struct Stop {
    std::function<void()> fn;
    ~Stop() { fn(); }
  } stop{[&] {
    plain.stop();
    plain_thread.join();
  }};
  Closer closer;
  ASSERT_TRUE(closer.start(addr, plain_port + 1));
  server().handle("/app/orvanel/e500", [](const HttpRequest&) {
    return HttpResponse{.status = 500, .body = "<p>internal error</p>"};
  });
  server().handle("/app/orvanel/e401", [](const HttpRequest&) { return kChallenge; });
  server().handle("/app/orvanel/e204",
                  [](const HttpRequest&) { return HttpResponse{.status = 204, .body = ""}; });
  server().handle("/app/orvanel/attachment", [](const HttpRequest&) { return kAttachment; });
  server().handle("/app/orvanel/archive", [](const HttpRequest&) { return kUnshowableType; });

  struct Row {
    const char* cause;
    std::string target;
    int status;
  };
  const std::string host = "https://app.talvo.example:";
  const std::vector<Row> rows = {
      {"refused connection", unreachable("/app/orvanel/x"), 12},
      {"unknown host", "https://nowhere.invalid/app/orvanel", 13},
      {"certificate for another name", "https://" + addr + "/app/orvanel", 1},
      {"certificate from an untrusted issuer", host + std::to_string(untrusted_port) + "/", 5},
      {"HTTP 500", "https://app.talvo.example/app/orvanel/e500", 0},
      {"HTTP 401 with a challenge", "https://app.talvo.example/app/orvanel/e401", 17},
      {"HTTP 204", "https://app.talvo.example/app/orvanel/e204", 0},
      {"an attachment", "https://app.talvo.example/app/orvanel/attachment", 0},
      {"a type the view cannot show", "https://app.talvo.example/app/orvanel/archive", 0},
      {"closed during the TLS handshake", host + std::to_string(plain_port + 1) + "/", 9},
      {"plain HTTP on the https port", host + std::to_string(plain_port) + "/", 8},
  };
  std::map<int, Image> reference;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cause);
    if (!reference.contains(row.status)) {
      const std::string path = "/app/orvanel/ref" + std::to_string(row.status);
      server().page(path, reference_page(row.status, "https://app.talvo.example" + path));
      ShellProcess* ref = launch({.args = {"https://app.talvo.example" + path},
                                  .name = "reference-" + std::to_string(row.status)});
      ASSERT_TRUE(ref);
      const auto w = maximized_window(*ref);
      ASSERT_TRUE(w);
      auto img = settled(*w, offline_look, 30s);
      ASSERT_TRUE(img) << "the reference page never painted\n" << ref->stderr_text();
      reference[row.status] = std::move(*img);
      ref->kill();
      ASSERT_TRUE(wait_until([&] { return x().find_by_pid(ref->pid()).empty(); }, 10s));
    }
    const std::string path = "/app/orvanel/to-" + std::to_string(&row - rows.data());
    server().page(path, panel_page("location.href = " + Json(row.target).dump() + ";"));
    ShellProcess* shell =
        launch({.args = {"https://app.talvo.example" + path}, .name = "case-" + path.substr(13)});
    ASSERT_TRUE(shell);
    const auto w = maximized_window(*shell);
    ASSERT_TRUE(w);
    auto shown = settled(*w, offline_look, 15s);
    (void)x().screenshot("case-" + path.substr(13), *w);
    EXPECT_TRUE(shown) << "no offline page\n" << shell->stderr_text();
    if (shown) {
      const Difference d = difference(*shown, reference[row.status]);
      EXPECT_EQ(d.count, 0) << "not the page of error " << row.status << ": differs in " << d.box.x
                            << "," << d.box.y << " " << d.box.width << "x" << d.box.height;
    }
    shell->kill();
    ASSERT_TRUE(wait_until([&] { return x().find_by_pid(shell->pid()).empty(); }, 10s));
  }
}

// The start address answered with each of `answers` in turn, then with the panel: each time
// the offline page, and its retry 10 s later; then the panel itself.
void OfflineWindow::expect_offline_and_retry(
    const std::vector<std::pair<std::string, HttpResponse>>& answers) {
  // Shared with the server's handler, which may still be called once this has returned.
  struct Log {
    std::mutex mu;
    std::vector<Clock::time_point> seen;
  };
  auto log = std::make_shared<Log>();
  server().handle("/app/orvanel", [log, answers](const HttpRequest& req) {
    if (req.method != "GET") return HttpResponse{};
    std::lock_guard lock(log->mu);
    log->seen.push_back(Clock::now());
    if (log->seen.size() <= answers.size()) return answers[log->seen.size() - 1].second;
    return HttpResponse{.body = panel_page("tvReport({tag: 'panel'});")};
  });
  ShellProcess* shell = launch();
  ASSERT_TRUE(shell);
  const auto w = maximized_window(*shell);
  ASSERT_TRUE(w);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const std::string& what = answers[i].first;
    SCOPED_TRACE(what);
    const auto shown = wait_offline(*w, 15s);
    (void)x().screenshot("offline-after-" + std::to_string(i + 1), *w);
    ASSERT_TRUE(shown) << "no offline page after " << what << "\n" << shell->stderr_text();
    ASSERT_TRUE(wait_until(
        [&] {
          std::lock_guard lock(log->mu);
          return log->seen.size() > i + 1;
        },
        15s))
        << "no retry";
    std::lock_guard lock(log->mu);
    const double after = secs(log->seen[i + 1] - *shown);
    std::printf("%s: offline page, retry %.3f s later\n", what.c_str(), after);
    EXPECT_GT(after, 9.0);
    EXPECT_LT(after, 11.5);
  }
  EXPECT_TRUE(server().wait_report("panel", 20s)) << "the panel did not load at the end";
}

TEST_F(OfflineWindow, HttpErrorAnswersShowTheOfflinePageAndRetry) {
  expect_offline_and_retry({
      {"HTTP 404", {.status = 404, .body = "<p>error page</p>"}},
      {"HTTP 500", {.status = 500, .body = "<p>error page</p>"}},
      {"HTTP 503 with an empty body", {.status = 503, .body = ""}},
  });
}

// Answers that the window cannot show, and a challenge, which the shell answers with no
// credentials and no dialog: each is a failed start, never a blank window.
TEST_F(OfflineWindow, UnshowableAnswersAndChallengesShowTheOfflinePageAndRetry) {
  expect_offline_and_retry({
      {"HTTP 401 with a challenge", kChallenge},
      {"HTTP 204", {.status = 204, .body = ""}},
      {"an attachment", kAttachment},
      {"a type the view cannot show", kUnshowableType},
  });
}

// A page of another host frames an address that asks for credentials: the window shows that
// page as it is, with no sign-in dialog over it.
TEST_F(OfflineWindow, ChallengeInAForeignPageRaisesNoDialog) {
  constexpr Rgb kForeign{0xaa, 0x33, 0x22};
  server().page("/app/orvanel", panel_page("location.href = 'https://other.example/elsewhere';"));
  server().page("/elsewhere", panel_page(R"JS(
const f = document.createElement('iframe');
f.src = '/challenge';
f.onload = () => tvReport({tag: 'framed'});
document.body.appendChild(f);
)JS",
                                         "#aa3322"));
  server().handle("/challenge", [](const HttpRequest&) { return kChallenge; });
  ShellProcess* shell = launch();
  ASSERT_TRUE(shell);
  const auto w = maximized_window(*shell);
  ASSERT_TRUE(w);
  ASSERT_TRUE(
      server().wait_request([](const HttpRequest& r) { return r.path == "/challenge"; }, 30s));
  EXPECT_TRUE(server().wait_report("framed", 10s)) << "the frame never loaded";
  std::this_thread::sleep_for(1500ms);
  const auto img = x().screenshot("foreign-page", *w);
  ASSERT_TRUE(img);
  EXPECT_GT(img->share_of(kForeign, {0, 0, img->width, img->height}), 0.9)
      << "something covers the foreign page";
}

// A refused connection at start: the dark page with the title, the button and the code of a
// refused connection, pixel for pixel what the template with "error 12" looks like, and not
// what it looks like with "error 13".
TEST_F(OfflineWindow, RefusedStartShowsTheOfflinePageWithErrorTwelve) {
  std::map<int, Image> reference;
  for (int status : {12, 13}) {
    const std::string path = "/app/orvanel/ref" + std::to_string(status);
    server().page(path, reference_page(status, "https://app.talvo.example" + path));
    ShellProcess* ref = launch({.args = {"https://app.talvo.example" + path},
                                .name = "reference-" + std::to_string(status)});
    ASSERT_TRUE(ref);
    const auto w = maximized_window(*ref);
    ASSERT_TRUE(w);
    auto img = settled(*w, offline_look, 30s);
    ASSERT_TRUE(img) << "the reference page never painted\n" << ref->stderr_text();
    (void)x().screenshot("reference-" + std::to_string(status), *w);
    reference[status] = std::move(*img);
    ref->kill();
    ASSERT_TRUE(wait_until([&] { return x().find_by_pid(ref->pid()).empty(); }, 10s));
  }

  ShellProcess* shell = launch({.args = {unreachable()}});
  ASSERT_TRUE(shell);
  const auto w = maximized_window(*shell);
  ASSERT_TRUE(w);
  EXPECT_EQ(x().title(*w), "Orvanel");
  auto shown = settled(*w, offline_look, 30s);
  (void)x().screenshot("offline-page", *w);
  ASSERT_TRUE(shown) << "no offline page\n" << shell->stderr_text();
  const Image& img = *shown;

  EXPECT_GT(img.share_of(kDark, {0, 0, img.width, img.height}), 0.9);
  const auto button = box_of(img, kButton);
  ASSERT_TRUE(button);
  EXPECT_TRUE(button->width > 80 && button->width < 400 && button->height > 25 &&
              button->height < 80)
      << button->width << "x" << button->height;
  // The heading's light text sits above the button.
  const auto heading = box_of(img, kText, 6, 20);
  ASSERT_TRUE(heading);
  EXPECT_LT(heading->y, button->y);

  const Difference same = difference(img, reference[12]);
  EXPECT_EQ(same.count, 0) << "differs from the error-12 page in " << same.box.x << ","
                           << same.box.y << " " << same.box.width << "x" << same.box.height;
  // The comparison can tell the codes apart: "13" differs, and only on the code line below
  // the button.
  const Difference other = difference(img, reference[13]);
  EXPECT_GT(other.count, 0);
  EXPECT_GT(other.box.y, button->y + button->height) << "difference at y " << other.box.y;
  EXPECT_LT(other.box.height, 40);
}

// Nothing answers, the page is shown; the server comes up; the page's timer goes back to the
// start address about 10 s after the page appeared and the panel loads.
TEST_F(OfflineWindow, RetryLoadsTheStartAddressTenSecondsLater) {
  ShellProcess* shell = launch({.args = {unreachable()}});
  ASSERT_TRUE(shell);
  const auto w = maximized_window(*shell);
  ASSERT_TRUE(w);
  const auto shown = wait_offline(*w, 30s);
  ASSERT_TRUE(shown) << shell->stderr_text();

  TlsServer late(panel_back(panel_page("tvReport({tag: 'late', href: location.href});")),
                 {.address = server().address(), .port = port_});
  const auto get = late.wait_request(request_for("GET", "/app/orvanel"), 20s);
  ASSERT_TRUE(get) << "no retry reached the server";
  const double after = secs(get->at - *shown);
  RecordProperty("retry_after_s", std::to_string(after));
  std::printf("first retry %.3f s after the offline page appeared\n", after);
  EXPECT_GT(after, 9.0);
  EXPECT_LT(after, 11.5);
  EXPECT_EQ(get->target, kPanelTarget);
  EXPECT_EQ(get->header("Host"), "app.talvo.example:" + std::to_string(port_));

  const auto report = late.wait_request(request_for("POST", "/report"), 20s);
  ASSERT_TRUE(report) << "the panel did not load";
  EXPECT_EQ(Json::parse(report->body)["href"], unreachable());
  EXPECT_TRUE(wait_until(
      [&] {
        auto img = x().capture(*w);
        return img && img->share_of(kPanel, {0, 0, img->width, img->height}) > 0.98;
      },
      15s));
  (void)x().screenshot("panel-after-retry", *w);
}

// A click on the button goes back to the start address at once, long before the timer.
TEST_F(OfflineWindow, ButtonRetriesAtOnce) {
  ShellProcess* shell = launch({.args = {unreachable()}});
  ASSERT_TRUE(shell);
  const auto w = maximized_window(*shell);
  ASSERT_TRUE(w);
  const auto shown = wait_offline(*w, 30s);
  ASSERT_TRUE(shown) << shell->stderr_text();
  const auto img = settled(*w, offline_look, 5s);
  ASSERT_TRUE(img);
  const auto button = box_of(*img, kButton);
  const auto geo = x().geometry(*w);
  ASSERT_TRUE(button && geo);

  TlsServer late(panel_back(panel_page("tvReport({tag: 'late'});")),
                 {.address = server().address(), .port = port_});
  const auto clicked = Clock::now();
  ASSERT_LT(secs(clicked - *shown), 6.0) << "too late to tell the button from the timer";
  ASSERT_TRUE(click(x().display(), geo->x + button->x + button->width / 2,
                    geo->y + button->y + button->height / 2))
      << "no XTEST";
  const auto get = late.wait_request(request_for("GET", "/app/orvanel"), 15s);
  ASSERT_TRUE(get) << "no retry reached the server";
  std::printf("retry %.3f s after the click, %.3f s after the page appeared\n",
              secs(get->at - clicked), secs(get->at - *shown));
  EXPECT_LT(secs(get->at - clicked), 2.0);
  EXPECT_LT(secs(get->at - *shown), 8.0);
  EXPECT_EQ(get->target, kPanelTarget);
  EXPECT_TRUE(late.wait_request(request_for("POST", "/report"), 20s)) << "the panel did not load";
}

// The panel starts a slow navigation and replaces it with another: the cancelled one shows
// nothing. Then the panel itself navigates to an address that refuses: the offline page
// comes, and its retry goes to the start address, not to the address that failed.
TEST_F(OfflineWindow, CancelledNavigationShowsNothingAndAFailedOneRetriesTheStartAddress) {
  constexpr Rgb kSecond{0x22, 0xaa, 0x44};
  std::atomic<int> visits{0};
  const std::string first = panel_page(R"JS(
tvReport({tag: 'first'}).then(() => {
  location.href = '/app/orvanel/slow';
  setTimeout(() => { location.href = '/app/orvanel/second'; }, 700);
});
)JS");
  const std::string back = panel_page("tvReport({tag: 'back', href: location.href});");
  server().handle("/app/orvanel", [&](const HttpRequest& req) {
    HttpResponse res;
    if (req.method == "GET") res.body = visits++ == 0 ? first : back;
    return res;
  });
  server().handle("/app/orvanel/slow", [](const HttpRequest&) {
    std::this_thread::sleep_for(5s);
    return HttpResponse{.body = panel_page("tvReport({tag: 'slow'});", "#aa2222")};
  });
  server().page("/app/orvanel/second",
                panel_page("tvReport({tag: 'second'}).then(() => setTimeout(() => {"
                           "  location.href = " +
                               Json(unreachable("/app/orvanel/gone")).dump() + "; }, 3000));",
                           "#22aa44"));

  ShellProcess* shell = launch();
  ASSERT_TRUE(shell);
  const auto w = maximized_window(*shell);
  ASSERT_TRUE(w);
  ASSERT_TRUE(server().wait_report("second", 40s)) << shell->stderr_text();
  // The slow navigation had really started before it was replaced.
  EXPECT_TRUE(server().wait_request(
      [](const HttpRequest& r) { return r.path == "/app/orvanel/slow"; }, 0ms));

  // For the next two seconds the second page stays, with no offline page in between.
  bool dark = false, painted = false;
  const auto until = Clock::now() + 2s;
  while (Clock::now() < until) {
    auto img = x().capture(*w);
    if (!img) continue;
    const Geometry all{0, 0, img->width, img->height};
    dark = dark || img->share_of(kDark, all) > 0.5;
    painted = img->share_of(kSecond, all) > 0.98;
  }
  (void)x().screenshot("after-cancel", *w);
  EXPECT_FALSE(dark) << "the offline page appeared for a cancelled navigation";
  EXPECT_TRUE(painted) << "the second page is not what the window shows";
  EXPECT_FALSE(server().wait_report("slow", 0ms));

  // The failed navigation of the panel: the offline page, then back to the start address.
  const auto shown = wait_offline(*w, 15s);
  ASSERT_TRUE(shown) << "no offline page after the refused navigation";
  (void)x().screenshot("offline-after-panel-navigation", *w);
  const auto r = server().wait_report("back", 20s);
  ASSERT_TRUE(r) << "the retry did not come back to the start address";
  EXPECT_EQ((*r)["href"], kPanelUrl);
  const auto reqs = server().requests();
  const auto again = std::count_if(reqs.begin(), reqs.end(), [](const HttpRequest& q) {
    return q.path == "/app/orvanel" && q.target == kPanelTarget;
  });
  EXPECT_EQ(again, 2);
}

// A window of talvo_open_window keeps WebKit's own error page for a refused connection.
TEST_F(OfflineWindow, OpenedWindowKeepsTheBuiltInErrorPage) {
  server().page("/app/orvanel",
                panel_page("tvInvokeAndReport('open', [['talvo_open_window', {url: " +
                           Json(unreachable("/app/orvanel/game")).dump() +
                           ", label: 'game', title: 'Game'}]]);"));
  ShellProcess* shell = launch();
  ASSERT_TRUE(shell);
  const auto main = maximized_window(*shell);
  ASSERT_TRUE(main);
  const auto r = server().wait_report("open", 40s);
  ASSERT_TRUE(r) << shell->stderr_text();
  ASSERT_EQ((*r)["results"][0]["ok"], true) << r->dump();
  const auto game = x().wait_for_title("Game", 20s);
  ASSERT_TRUE(game);

  // WebKit's page: light, with text on it; never the dark offline page.
  std::optional<Image> page = settled(
      *game,
      [](const Image& img) {
        const Geometry all{0, 0, img.width, img.height};
        return img.share_of(kDark, all) < 0.5 && img.share_of(Rgb{255, 255, 255}, all) < 0.999;
      },
      20s);
  (void)x().screenshot("opened-window", *game);
  ASSERT_TRUE(page) << "the opened window shows no error page";
  // Give a late offline page the time to arrive, then look again.
  std::this_thread::sleep_for(1500ms);
  auto later = x().capture(*game);
  ASSERT_TRUE(later);
  EXPECT_LT(later->share_of(kDark, {0, 0, later->width, later->height}), 0.01);
  EXPECT_FALSE(box_of(*later, kButton).has_value());
  EXPECT_EQ(difference(*page, *later).count, 0);
}

} // namespace
} // namespace talvo::test
