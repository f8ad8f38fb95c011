// Outcomes of top-level navigations in a real WebKitGTK window: one per navigation, also for
// one that is replaced or stopped, and HTTP error answers counted as failures with their
// numbers; a page of the shell's own shown from its text is at about:blank.
#include "platform/shell/native_webview.hpp"
#include "tests/shell/watchdog.hpp"
#include "tests/support/brotli.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <thread>

namespace talvo::shell {
namespace {

struct Step {
  std::string path;      // navigated to
  bool stop = false;     // stop the load 300 ms after it started
  std::string then = {}; // navigated to 300 ms after the first, replacing it
  std::string html = {}; // shown from this text instead of navigating to path
};

struct Run {
  std::string base;
  std::vector<Step> steps;
  std::size_t next = 0;
  WindowHandle window;
  std::vector<std::pair<bool, int>> outcomes;
  std::vector<std::string> shown_at; // the window's address after each page shown from text
  int awaiting = 1;                  // outcomes the current step is still to bring
};

using talvo::test::brotli;

Run g_run;

void next_step() {
  if (g_run.next == g_run.steps.size()) {
    AppHandle{}.request_exit(0);
    return;
  }
  const Step& step = g_run.steps[g_run.next++];
  g_run.awaiting = step.then.empty() ? 1 : 2;
  if (!step.html.empty()) {
    (void)g_run.window.show_html(step.html);
    return;
  }
  (void)g_run.window.navigate(g_run.base + step.path);
  if (step.stop || !step.then.empty()) {
    g_timeout_add(
        300,
        [](gpointer data) -> gboolean {
          const Step* s = static_cast<const Step*>(data);
          if (s->stop)
            (void)with_native_webview(g_run.window,
                                      [](WebKitWebView* v) { webkit_web_view_stop_loading(v); });
          else
            (void)g_run.window.navigate(g_run.base + s->then);
          return G_SOURCE_REMOVE;
        },
        const_cast<Step*>(&step));
  }
}

TEST(ShellNavigation, OneOutcomePerNavigation) {
  httplib::Server http;
  http.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    res.set_content("<p>slow</p>", "text/html");
  });
  http.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<p>ok</p>", "text/html");
  });
  http.Get(R"(/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content(req.matches[1] == "503" ? "" : "<p>error</p>", "text/html");
  });
  const int port = http.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serve([&] { http.listen_after_bind(); });

  g_run.base = "http://127.0.0.1:" + std::to_string(port);
  g_run.steps = {{"/slow", false, "/ok"},
                 {"/401"},
                 {"/407"},
                 {"/404"},
                 {"/500"},
                 {"/503"},
                 {"/ok"},
                 {"/slow", true},
                 {"", false, "", "<!doctype html><p>own page</p>"}};

  Context ctx;
  ctx.product_name = "Navigation test";
  ctx.version = "1.0.0";
  ctx.identifier = "example.talvo.test.navigation";
  static const std::string page = brotli("<!doctype html><p>start</p>");
  ctx.assets.emplace("/index.html", Asset{page, "text/html"});
  ctx.check = [](std::string_view, std::string_view, std::string_view, const Origin&) {
    return false;
  };
  Builder builder;
  builder.invoke_handler([](const Invoke&) { return false; });
  builder.setup([](const AppHandle& app) -> Result<void> {
    WindowConfig cfg;
    cfg.label = "main";
    cfg.title = "navigation";
    auto w = app.build_window(cfg);
    if (!w) return std::unexpected(w.error());
    g_run.window = *w;
    (void)w->set_builtin_error_page(false);
    (void)w->on_navigation_completed([](NavigationCompleted outcome) {
      g_run.outcomes.emplace_back(outcome.success, outcome.web_error_status);
      if (g_run.next > 0 && !g_run.steps[g_run.next - 1].html.empty())
        g_run.shown_at.push_back(g_run.window.url().value_or("no window"));
      if (--g_run.awaiting != 0) return;
      // A second outcome of the same navigation would arrive before the next step.
      g_timeout_add(
          400,
          [](gpointer) -> gboolean {
            next_step();
            return G_SOURCE_REMOVE;
          },
          nullptr);
    });
    test::exit_after_a_minute();
    return {};
  });
  auto code = builder.run(std::move(ctx));
  http.stop();
  serve.join();
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_EQ(*code, 0) << "the run did not end";
  using O = std::vector<std::pair<bool, int>>;
  EXPECT_EQ(g_run.outcomes, (O{{true, 0},    // the start page
                               {false, 14},  // /slow, replaced
                               {true, 0},    // by /ok
                               {false, 17},  // 401
                               {false, 18},  // 407
                               {false, 0},   // 404
                               {false, 0},   // 500
                               {false, 0},   // 503 with an empty body
                               {true, 0},    // /ok
                               {false, 14},  // /slow, stopped
                               {true, 0}})); // the page shown from text
  EXPECT_EQ(g_run.shown_at, std::vector<std::string>{"about:blank"});
}

} // namespace
} // namespace talvo::shell
