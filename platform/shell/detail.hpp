// Internal state of the window shell, shared by its modules. Everything here is touched on the
// main thread only, except where a member says otherwise.
#pragma once

#include "platform/shell/gobject_ptr.hpp"
#include "platform/shell/shell.hpp"

#include <atomic>
#include <functional>
#include <gtk/gtk.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>
#include <webkit2/webkit2.h>

namespace talvo::shell::detail {

using UserScriptPtr = GOwned<WebKitUserScript, webkit_user_script_unref>;
using ScriptReplyPtr = GOwned<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

// A resize, or leaving full screen or maximised state, takes effect only when the window
// manager answers; until then the window reports its old size (and, from full screen, no
// frame). So centring uses the inner size last asked for, and when the window has not settled
// yet it centres once more as soon as that size arrives.
struct Placement {
  int width = 0; // inner size asked for, after the window's own minimum
  int height = 0;
  bool recentre = false; // centre again when the window shows that size
  gint64 until = 0;      // monotonic time after which the request is history
};

struct WindowRec {
  std::uint64_t id = 0;
  std::string label;
  GtkWindow* window = nullptr;      // owned by GTK's toplevel list
  WebKitWebView* webview = nullptr; // child of window
  GRef<WebKitUserContentManager> content;
  std::string key;                  // channel key only the top frame's page API holds
  std::string committed_uri;        // address of the current document (moves within it too)
  std::string previous_uri;         // of the document before it, whose calls may still be in flight
  bool provisional = false;         // a navigation has started and not yet committed
  bool load_requested = false;      // the shell asked for a load that has not started yet
  bool completion_reported = false; // the current navigation's outcome went to the hooks
  unsigned http_status = 0;         // of the current navigation's main document, once committed
  bool answer_refused = false; // the current navigation's main document is one the view cannot show
  bool builtin_error_page = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focused = false;
  std::optional<Placement> placement; // the last size asked for, while it is recent
  std::vector<std::function<void(WindowEvent)>> event_hooks;
  std::vector<std::function<void(NavigationCompleted)>> nav_hooks;
  std::map<std::string, std::set<std::uint32_t>, std::less<>> listeners; // event -> handler ids
};

struct App {
  Context ctx;
  InvokeHandler handler;
  SetupHook setup;
  std::thread::id main_thread;

  std::map<std::uint64_t, std::unique_ptr<WindowRec>> windows; // by id, main thread only
  std::uint64_t next_window_id = 1;

  std::mutex state_mu;
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed;

  // Requests from other threads; cleared when the loop stops taking them.
  std::mutex pending_mu;
  bool accepting = true;
  struct Pending;
  std::set<Pending*> pending;

  std::atomic<int> exit_code{0};
  std::atomic<bool> exit_requested{false};
  std::atomic<bool> cleaned_up{false};

  GRef<WebKitWebContext> web_context;
  GRef<WebKitWebsiteDataManager> data_manager;
};

App& app();
bool on_main_thread();

// Queues fn on the main loop and returns at once. False when the loop takes no more requests.
bool post_to_main(std::function<void()> fn);
// Runs fn on the main loop and waits for it (at once on the main thread).
bool call_on_main(const std::function<void()>& fn);

WindowRec* find_window(std::uint64_t id);
WindowRec* find_window(std::string_view label);

// Runs fn with the live window record on the main loop; "window not found" when it is gone.
template <class T>
Result<T> with_window(std::uint64_t id, const std::function<Result<T>(WindowRec&)>& fn) {
  std::optional<Result<T>> out;
  bool delivered = call_on_main([&] {
    WindowRec* rec = find_window(id);
    if (!rec) {
      out = std::unexpected(std::string("window not found"));
      return;
    }
    out = fn(*rec);
  });
  if (!delivered || !out) return std::unexpected(std::string("the event loop is not running"));
  return std::move(*out);
}

// The address a call is judged by: the one its document reported, when that document can be
// one of the window's (the current or the previous one, by origin); nothing otherwise.
std::optional<std::string> calling_document(const WindowRec& rec, const std::string& reported);

// Channel and plugins.
void connect_channel(WindowRec& rec);
std::string page_api_script(const std::string& key);
bool dispatch_core_plugin(const Invoke& call);
void deliver_event(std::string_view event, const std::string& payload_json,
                   std::optional<std::string_view> target_label);

// Stops taking requests and fails those in flight; idempotent.
void stop_accepting();

} // namespace talvo::shell::detail
