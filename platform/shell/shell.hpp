// The window shell: native windows with webviews over GTK 3 and WebKitGTK, a command channel
// from page scripts to native handlers with a check before every call, events to pages,
// managed state, and the GTK main loop on the process's first thread.
//
// Thread rules: App, Builder and the setup hook live on the main thread. AppHandle and
// WindowHandle are cheap, copyable and thread-safe: a call from another thread is carried to
// the main loop and its result carried back; a call on the main thread runs at once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace talvo::shell {

using Json = nlohmann::json;
template <class T> using Result = std::expected<T, std::string>;

// Where the calling document comes from: the shell's own embedded assets (local), or a network
// page with its full address (remote).
struct Origin {
  bool local = false;
  std::string url; // the page's full address; for local pages the app:// address
};

// The scheme and origin under which the embedded assets are served.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

// The shell's own channel-data command; the check never refuses it.
inline constexpr std::string_view kChannelDataCommand = "plugin:__channel__|fetch";

// The check run before every command: key as sent, window label, webview label, page origin.
// True admits the call.
using CommandCheck = std::function<bool(std::string_view key, std::string_view window_label,
                                        std::string_view webview_label, const Origin& origin)>;

struct Asset {
  std::string_view brotli;    // Brotli-compressed content
  std::string_view mime_type; // e.g. "text/html"
};

// The compiled-in application context the shell runs with.
struct Context {
  std::string product_name;                // also the app plugin's name
  std::string version;                     // e.g. "1.0.0"
  std::string identifier;                  // names the webview profile folder
  std::string shell_version;               // the window shell's own version text
  std::span<const std::uint8_t> icon_rgba; // default window icon, straight-alpha RGBA rows
  int icon_width = 0;
  int icon_height = 0;
  std::map<std::string, Asset, std::less<>> assets; // request path ("/index.html") -> asset
  bool global_api = true;                           // inject the page API script into every webview
  CommandCheck check; // must be set; an empty check refuses everything
};

class AppHandle;
class WindowHandle;

// One command call from a page. Copyable handle; the call is answered exactly once: the first
// resolve/reject wins, later ones are ignored. A call dropped unanswered by every holder is
// rejected with "command dropped without an answer".
class Invoke {
public:
  const std::string& command() const;
  const Json& args() const;           // always a JSON object (empty for a raw payload)
  bool raw_payload() const;           // the page sent bytes instead of named arguments
  const WindowHandle& window() const; // the calling webview window
  AppHandle app() const;

  void resolve(Json value) const;       // thread-safe
  void reject(std::string error) const; // thread-safe
  void answer(Result<Json> r) const { r ? resolve(std::move(*r)) : reject(std::move(r.error())); }

  struct State;
  explicit Invoke(std::shared_ptr<State> s) : s_(std::move(s)) {}

private:
  std::shared_ptr<State> s_;
};

// Argument decoding by name. Each error names the argument and the command; a raw payload is
// refused at the first named argument.
Result<std::string> arg_text(const Invoke& call, std::string_view name);
Result<std::optional<std::string>> arg_opt_text(const Invoke& call, std::string_view name);
Result<std::optional<double>> arg_opt_f64(const Invoke& call, std::string_view name);
Result<std::optional<float>> arg_opt_f32(const Invoke& call, std::string_view name);
Result<std::optional<std::uint64_t>> arg_opt_u64(const Invoke& call, std::string_view name);

enum class WindowEvent { FocusGained, FocusLost, Destroyed };

struct WindowConfig {
  std::string label;
  enum class Target { Embedded, Remote } target = Target::Embedded;
  std::string url; // Embedded: asset path such as "index.html"; Remote: an absolute address
  std::string title;
  std::optional<std::pair<double, double>> inner_size;     // logical pixels
  std::optional<std::pair<double, double>> min_inner_size; // logical pixels
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  std::string init_script; // main frame only, at document start, before page scripts
};

// Outcome of a finished top-level navigation: success, or failure with a status number in the
// WebView2 numbering (see navigation_status.hpp). A main document answered with an HTTP status
// of 400 or above is a failure, and so is one whose answer the view cannot show (204, an
// attachment, a type it cannot display). Each navigation has one outcome.
struct NavigationCompleted {
  bool success = false;
  int web_error_status = 0;
};

// A window by label. Operations fail with an error text once the window is gone.
class WindowHandle {
public:
  WindowHandle() = default;
  const std::string& label() const { return label_; }
  bool valid() const { return id_ != 0; }

  Result<std::string> url() const; // the address of the document the window shows now
  // For the window a call came from: the address of the document that sent the call, as it
  // committed (or moved within itself since); empty for every other handle.
  const std::string& caller_document() const { return caller_document_; }
  Result<void> show() const;
  Result<void> hide() const;
  Result<void> set_focus() const;
  Result<void> close() const; // a close request, as if the user closed the window
  Result<void> set_decorations(bool on) const;
  Result<void> set_fullscreen(bool on) const;
  Result<void> maximize() const;
  Result<void> unmaximize() const;
  Result<void> set_inner_size(double width, double height) const; // logical pixels
  Result<void> center() const;                    // on the window's monitor work area
  Result<std::pair<int, int>> inner_size() const; // logical pixels
  Result<std::pair<int, int>> outer_position() const;
  Result<bool> is_fullscreen() const;
  Result<bool> is_maximized() const;
  Result<bool> is_visible() const;
  Result<bool> is_focused() const;
  Result<bool> is_decorated() const;
  Result<std::string> title() const;
  Result<void> navigate(const std::string& url) const;
  // Shows a page of the shell's own from its HTML text in place of the current document. It has
  // no base address: it is about:blank, on no host, so none of its calls passes the check.
  Result<void> show_html(std::string html) const;
  // With false, a failed load leaves the webview as it is instead of WebKit's own error page.
  Result<void> set_builtin_error_page(bool enabled) const;
  Result<void> clear_all_browsing_data() const;       // cookies, storage and caches of the profile
  Result<void> eval(const std::string& script) const; // runs in the top frame, result dropped
  // Registers a hook for this window's events, called on the main loop.
  Result<void> on_event(std::function<void(WindowEvent)> hook) const;
  // Called on the main loop after every finished top-level navigation.
  Result<void> on_navigation_completed(std::function<void(NavigationCompleted)> hook) const;

  WindowHandle(std::string label, std::uint64_t id, std::string caller_document = {})
      : label_(std::move(label)), id_(id), caller_document_(std::move(caller_document)) {}
  std::uint64_t id() const { return id_; }

private:
  std::string label_;
  std::uint64_t id_ = 0;
  std::string caller_document_;
};

class AppHandle {
public:
  // Builds a window with its webview. Errors: the label is taken, or the window cannot be made.
  Result<WindowHandle> build_window(WindowConfig config) const;
  std::optional<WindowHandle> get_window(std::string_view label) const;
  std::vector<WindowHandle> windows() const;

  // Sends an event with a JSON payload text to every listener of every webview.
  Result<void> emit(std::string_view event, std::string payload_json) const;

  // Asks the main loop to end the application with the exit code. False when the loop no
  // longer takes requests (it has ended or is ending).
  bool request_exit(int code) const;
  // The clean-up that a normal end of the run loop performs; safe to call from any thread.
  void run_exit_cleanup() const;

  // Managed state, one value per type. manage() is a no-op when the type is registered already.
  template <class T> bool manage(std::shared_ptr<T> value) const {
    return manage_any(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T> std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_any(typeid(T)));
  }

  // Runs fn on the main loop and waits for it; runs at once on the main thread. False when
  // the loop no longer takes requests.
  bool run_on_main(std::function<void()> fn) const;

  const Context& context() const;

private:
  bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_any(std::type_index type) const;
};

// The invoke handler gets every call that passed the check. It gives false when it does not
// know the command (the shell then answers "Command <name> not found"); true when it has taken
// the call, which it answers now or later.
using InvokeHandler = std::function<bool(const Invoke& call)>;
using SetupHook = std::function<Result<void>(const AppHandle& app)>;

class Builder {
public:
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);
  // Initialises GTK, builds the application and runs the main loop until exit. Gives the exit
  // code, or the error that kept the application from being built or run.
  Result<int> run(Context context);

private:
  InvokeHandler handler_;
  SetupHook setup_;
};

} // namespace talvo::shell
