// A private Xvfb display, GTK and one WebKitWebView for a whole test binary: user scripts,
// documents from strings or addresses, script calls whose (awaited) results come back as JSON,
// and a record of the navigations that the page started and the runner refused.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace talvo::testing {

struct UserScript {
  std::string source;
  bool all_frames = false; // the shell injects into the top frame only
};

class WebviewRunner {
public:
  // Builds everything at the first call; aborts the test binary when it cannot.
  static WebviewRunner& get();

  // The address of the document the webview shows now.
  std::string uri() const;

  // Replaces the user scripts; they apply from the next document on, in this order.
  void set_scripts(const std::vector<UserScript>& scripts);

  // Navigations: with `allow_all` off, every navigation the page starts is refused and its
  // address recorded; the runner's own loads pass.
  void set_allow_all(bool allow_all) { allow_all_ = allow_all; }
  std::vector<std::string> take_refused();

  // Loads a document and waits until it has finished loading. False on a failed load or time-out.
  bool load_html(const std::string& html, const std::string& base_uri);
  bool load_uri(const std::string& uri);
  // Waits until the webview's current load has finished (e.g. one that a page started).
  bool wait_load_finished(int timeout_ms = 10000);

  // Runs the body of an async function in the top frame and gives its awaited result as JSON
  // (undefined as null), or the exception's text.
  std::expected<nlohmann::json, std::string> run(const std::string& body);

  // Lets the main loop run for `ms` milliseconds.
  void pump(int ms);
  // Runs the main loop until done() or the time-out; gives done().
  bool spin_until(const std::function<bool()>& done, int timeout_ms);

  // For the signal trampolines.
  void on_load_finished(bool failed);
  bool decide_navigation(const std::string& uri);

private:
  WebviewRunner();
  bool wait_for_load(int timeout_ms);

  WebKitWebView* view_ = nullptr;
  bool allow_all_ = false;
  std::string own_load_; // the address of the runner's own pending load
  std::vector<std::string> refused_;
  int loads_finished_ = 0;
  bool last_load_failed_ = false;
};

} // namespace talvo::testing
