/*
 * Runs one webview against a private X server and turns GTK's callback style into calls that block
 * until a result is there. Signal handlers at the top forward load and navigation events to the
 * runner, which keeps a count of finished loads, the address of its own pending load and a list of
 * refused addresses. The loading and script calls start an operation and then turn the main loop
 * in spin_until until those handlers have changed that state. Everything therefore has to happen
 * on the thread that runs the default main context.
 */
#include "tests/pages/webview_runner.hpp"

#include <cstdio>
#include <cstdlib>
#include <gtk/gtk.h>
#include <memory>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace talvo::testing {
namespace {

pid_t g_xvfb = -1;

void stop_xvfb() {
  // The guard matters: kill with -1 would signal every process this user may signal. Resetting the
  // pid afterwards makes a second call harmless.
  if (g_xvfb > 0) {
    ::kill(g_xvfb, SIGTERM);
    ::waitpid(g_xvfb, nullptr, 0);
    g_xvfb = -1;
  }
}

// Starts Xvfb on a free display number that it picks itself, and points DISPLAY at it.
void start_xvfb() {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(fds[0]);
    // Xvfb writes the display number it chose and a newline to this descriptor, which stays open
    // across exec.
    std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten",
             "tcp", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent's write end has to be closed before reading; otherwise a child that dies early
  // would never produce end of file and the loop below would hang.
  g_xvfb = pid;
  // Registered only after the fork, so the child never carries this handler.
  std::atexit(stop_xvfb);
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n')
    number += c;
  ::close(fds[0]);
  // Empty means the pipe closed before a digit came, for instance because Xvfb is not installed
  // and exec failed. A number such as 99 becomes DISPLAY ":99".
  if (number.empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    std::abort();
  }
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
}

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<WebviewRunner*>(self)->on_load_finished(false);
}

gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer self) {
  // A navigation the runner refused also ends in a cancelled load; that is no failure.
  bool cancelled = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                   g_error_matches(error, WEBKIT_POLICY_ERROR,
                                   WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
  if (!cancelled) static_cast<WebviewRunner*>(self)->on_load_finished(true);
  return FALSE;
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer self) {
  // FALSE leaves other decisions, such as those on responses, to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (static_cast<WebviewRunner*>(self)->decide_navigation(uri ? uri : "")) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  // TRUE tells WebKit that the decision has been made here, by use or ignore above.
  return TRUE;
}

// Lives on the stack of run() and is filled in by call_finished. The value starts as JSON null,
// which is what stays when the script gives undefined or something with no JSON form.
struct CallResult {
  bool done = false;
  std::expected<nlohmann::json, std::string> value = nlohmann::json(nullptr);
};

void call_finished(GObject* source, GAsyncResult* result, gpointer data) {
  auto* out = static_cast<CallResult*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (!value) {
    out->value = std::unexpected(std::string(error ? error->message : "no result"));
    g_clear_error(&error);
  } else {
    if (!jsc_value_is_undefined(value)) {
      char* json = jsc_value_to_json(value, 0);
      if (json) {
        // With exceptions off, unparsable text gives a discarded JSON value instead of throwing
        // through GLib's C frames.
        out->value = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
        g_free(json);
      }
    }
    g_object_unref(value);
  }
  // Set last and on both paths, since run() waits for this flag alone.
  out->done = true;
}

} // namespace

WebviewRunner& WebviewRunner::get() {
  // Never deleted, so the pointer handed to the signal handlers stays valid until the process
  // ends.
  static WebviewRunner* runner = new WebviewRunner();
  return *runner;
}

WebviewRunner::WebviewRunner() {
  // Must precede gtk_init_check, which connects to the display named in DISPLAY.
  start_xvfb();
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "gtk_init failed\n");
    std::abort();
  }
  // Ephemeral: nothing reaches the disk, and every run starts with empty storage.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, nullptr));
  // The view holds its own references to both objects, so the local ones can go.
  g_object_unref(content);
  g_object_unref(context);
  g_signal_connect(view_, "load-changed", G_CALLBACK(load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(load_failed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), this);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  gtk_widget_show_all(window);
}

std::string WebviewRunner::uri() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri ? uri : "";
}

void WebviewRunner::set_scripts(const std::vector<UserScript>& scripts) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
  // Without this, scripts from an earlier call would still run beside the new ones.
  webkit_user_content_manager_remove_all_scripts(content);
  for (const auto& s : scripts) {
    WebKitUserScript* script = webkit_user_script_new(
        s.source.c_str(),
        s.all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
}

std::vector<std::string> WebviewRunner::take_refused() {
  pump(100); // a decision for a navigation started at the end of a load may still be queued
  std::vector<std::string> out;
  out.swap(refused_);
  return out;
}

bool WebviewRunner::decide_navigation(const std::string& uri) {
  if (allow_all_) return true;
  // The permission is good for one navigation: once matched it is cleared, so a page that then
  // navigates to its own address is refused and recorded.
  if (!own_load_.empty() && uri == own_load_) {
    own_load_.clear();
    return true;
  }
  refused_.push_back(uri);
  return false;
}

void WebviewRunner::on_load_finished(bool failed) {
  // A counter rather than a flag lets a waiter tell a new finish from an old one: with 3 noted
  // beforehand, it waits for 4.
  ++loads_finished_;
  last_load_failed_ = failed;
}

bool WebviewRunner::wait_for_load(int timeout_ms) {
  // Only a finish that arrives after this point counts.
  int before = loads_finished_;
  bool ok = spin_until([&] { return loads_finished_ > before; }, timeout_ms);
  own_load_.clear();
  return ok && !last_load_failed_;
}

bool WebviewRunner::load_html(const std::string& html, const std::string& base_uri) {
  refused_.clear();
  // Must be set before the load starts, because decide_navigation compares against it. An empty
  // base address makes the document about:blank, so that is the address to expect.
  own_load_ = base_uri.empty() ? "about:blank" : base_uri;
  int before = loads_finished_;
  webkit_web_view_load_html(view_, html.c_str(), base_uri.empty() ? nullptr : base_uri.c_str());
  bool ok = spin_until([&] { return loads_finished_ > before; }, 10000);
  // Drops a permission that no navigation used up, so that the page cannot spend it later.
  own_load_.clear();
  return ok && !last_load_failed_;
}

bool WebviewRunner::load_uri(const std::string& uri) {
  refused_.clear();
  own_load_ = uri;
  int before = loads_finished_;
  webkit_web_view_load_uri(view_, uri.c_str());
  bool ok = spin_until([&] { return loads_finished_ > before; }, 10000);
  own_load_.clear();
  return ok && !last_load_failed_;
}

bool WebviewRunner::wait_load_finished(int timeout_ms) {
  return wait_for_load(timeout_ms);
}

std::expected<nlohmann::json, std::string> WebviewRunner::run(const std::string& body) {
  CallResult result;
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, call_finished, &result);
  if (!spin_until([&] { return result.done; }, 20000)) {
    // The callback still refers to `result`: keep the loop running until it has come.
    spin_until([&] { return result.done; }, 60000);
    // Returning now would leave call_finished with a pointer into a dead stack frame, so the
    // process ends instead. A result that comes during the second wait is still reported as a
    // time-out.
    if (!result.done) std::abort();
    return std::unexpected(std::string("script timed out"));
  }
  return result.value;
}

void WebviewRunner::pump(int ms) {
  bool done = false;
  guint id = g_timeout_add(
      ms,
      [](gpointer d) -> gboolean {
        *static_cast<bool*>(d) = true;
        return G_SOURCE_REMOVE;
      },
      &done);
  // Each iteration blocks until some source is ready; the timer guarantees that one will be.
  while (!done)
    g_main_context_iteration(nullptr, TRUE);
  (void)id;
}

bool WebviewRunner::spin_until(const std::function<bool()>& done, int timeout_ms) {
  bool timed_out = false;
  guint id = g_timeout_add(
      timeout_ms,
      [](gpointer d) -> gboolean {
        *static_cast<bool*>(d) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  while (!done() && !timed_out)
    g_main_context_iteration(nullptr, TRUE);
  // A timer that fired has already removed itself. One still pending must go, as it points at a
  // local variable.
  if (!timed_out) g_source_remove(id);
  // Asked again, so a condition met in the same iteration as the time-out still counts as success.
  return done();
}

} // namespace talvo::testing
