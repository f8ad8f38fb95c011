// The application: GTK start-up, the main loop, requests from other threads, managed state,
// the embedded assets under app://localhost, exit.
#include "platform/shell/detail.hpp"

#include <brotli/decode.h>
#include <cstdio>
#include <future>

namespace talvo::shell {
namespace detail {

struct App::Pending {
  std::function<void()> fn;
  std::promise<bool> done; // true: ran; false: dropped because the loop stopped
  bool wait = false;
};

App& app() {
  static App* instance = new App(); // lives until exit; other threads may still hold handles
  return *instance;
}

bool on_main_thread() {
  return std::this_thread::get_id() == app().main_thread;
}

namespace {

gboolean run_pending(gpointer data) {
  auto* p = static_cast<App::Pending*>(data);
  {
    std::lock_guard lock(app().pending_mu);
    if (!app().pending.erase(p)) return G_SOURCE_REMOVE; // already failed by stop_accepting
  }
  try {
    p->fn();
  } catch (...) {
    // A request must never take the main loop down.
  }
  // A waiting caller deletes p as soon as it wakes: read the flag before waking it.
  const bool waited = p->wait;
  p->done.set_value(true);
  if (!waited) delete p;
  return G_SOURCE_REMOVE;
}

std::future<bool> enqueue(std::function<void()> fn, bool wait, App::Pending** out) {
  auto* p = new App::Pending{std::move(fn), {}, wait};
  auto fut = p->done.get_future();
  {
    std::lock_guard lock(app().pending_mu);
    if (!app().accepting) {
      p->done.set_value(false);
      delete p;
      return fut;
    }
    app().pending.insert(p);
  }
  if (out) *out = p;
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_pending, p, nullptr);
  return fut;
}

} // namespace

bool post_to_main(std::function<void()> fn) {
  App::Pending* p = nullptr;
  auto fut = enqueue(std::move(fn), false, &p);
  // A dropped request has already resolved its future with false.
  if (fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return fut.get();
  return true;
}

bool call_on_main(const std::function<void()>& fn) {
  if (on_main_thread()) {
    fn();
    return true;
  }
  App::Pending* p = nullptr;
  auto fut = enqueue(fn, true, &p);
  bool ran = fut.get();
  if (p) delete p;
  return ran;
}

void stop_accepting() {
  std::set<App::Pending*> dropped;
  {
    std::lock_guard lock(app().pending_mu);
    app().accepting = false;
    dropped.swap(app().pending);
  }
  for (auto* p : dropped) {
    const bool waited = p->wait;
    p->done.set_value(false);
    if (!waited) delete p;
  }
}

WindowRec* find_window(std::uint64_t id) {
  auto it = app().windows.find(id);
  return it == app().windows.end() ? nullptr : it->second.get();
}

WindowRec* find_window(std::string_view label) {
  for (auto& [id, rec] : app().windows) {
    if (rec->label == label) return rec.get();
  }
  return nullptr;
}

namespace {

std::optional<std::string> brotli_decode(std::string_view in) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!st) return std::nullopt;
  std::string out;
  size_t avail_in = in.size();
  auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
  uint8_t buf[16384];
  for (;;) {
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    auto r = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out,
                                           nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (r == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return std::nullopt; // truncated stream
  }
}

// app://localhost/<path>: the embedded asset table, nothing else.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string key = path && *path ? path : "/";
  auto& assets = app().ctx.assets;
  auto it = assets.find(key);
  std::optional<std::string> body;
  if (it != assets.end()) body = brotli_decode(it->second.brotli);
  if (!body) {
    GErrorPtr err(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset %s", key.c_str()));
    webkit_uri_scheme_request_finish_error(request, err.get());
    return;
  }
  GBytesPtr bytes(g_bytes_new(body->data(), body->size()));
  auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  std::string mime(it->second.mime_type);
  webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(body->size()),
                                   mime.c_str());
}

void set_default_icon(const Context& ctx) {
  if (ctx.icon_width <= 0 || ctx.icon_height <= 0 ||
      ctx.icon_rgba.size() < static_cast<size_t>(ctx.icon_width * ctx.icon_height * 4))
    return;
  auto pix = GRef<GdkPixbuf>::adopt(
      gdk_pixbuf_new_from_data(ctx.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, ctx.icon_width,
                               ctx.icon_height, ctx.icon_width * 4, nullptr, nullptr));
  gtk_window_set_default_icon(pix.get());
}

// The shell saves nothing a page sends: every download that WebKit starts (<a download>, a
// script, an answer nobody took for showing) is cancelled, and it is never given a place to
// write to, so not even a partial file is made.
gboolean refuse_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE; // handled: WebKit's own choice of the download folder never runs
}

void refuse_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(refuse_destination), nullptr);
  webkit_download_cancel(download);
}

void build_web_context() {
  auto& a = app();
  std::string data_dir = std::string(g_get_user_data_dir()) + "/" + a.ctx.identifier;
  std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + a.ctx.identifier;
  a.data_manager = GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  a.web_context = GRef<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(a.data_manager.get()));
  WebKitWebContext* context = a.web_context.get();
  std::string cookies = data_dir + "/cookies.sqlite";
  g_mkdir_with_parents(data_dir.c_str(), 0700);
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                               cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_asset, nullptr, nullptr);
  g_signal_connect(context, "download-started", G_CALLBACK(refuse_download), nullptr);
  auto* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

gboolean run_setup(gpointer) {
  auto& a = app();
  Result<void> r;
  try {
    r = a.setup ? a.setup(AppHandle{}) : Result<void>{};
  } catch (const std::exception& e) {
    r = std::unexpected(std::string(e.what()));
  }
  if (!r) {
    std::fprintf(stderr, "error while running talvo desktop shell: %s\n", r.error().c_str());
    a.exit_code = 1;
    a.exit_requested = true;
    gtk_main_quit();
  }
  return G_SOURCE_REMOVE;
}

} // namespace
} // namespace detail

using namespace detail;

Builder& Builder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Result<int> Builder::run(Context context) {
  auto& a = app();
  a.main_thread = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open display"));
  a.ctx = std::move(context);
  a.handler = std::move(handler_);
  a.setup = std::move(setup_);
  set_default_icon(a.ctx);
  build_web_context();
  g_idle_add(run_setup, nullptr);
  gtk_main();
  AppHandle{}.run_exit_cleanup();
  return a.exit_code.load();
}

bool AppHandle::request_exit(int code) const {
  return post_to_main([code] {
    auto& a = app();
    a.exit_code = code;
    a.exit_requested = true;
    // Close every window first, so pages see their windows go as on a normal exit.
    std::vector<GtkWindow*> wins;
    for (auto& [id, rec] : a.windows)
      wins.push_back(rec->window);
    for (auto* w : wins)
      gtk_widget_destroy(GTK_WIDGET(w));
    gtk_main_quit();
  });
}

void AppHandle::run_exit_cleanup() const {
  auto& a = app();
  if (a.cleaned_up.exchange(true)) return;
  stop_accepting();
  std::fflush(stdout);
  std::fflush(stderr);
}

bool AppHandle::run_on_main(std::function<void()> fn) const {
  return call_on_main(fn);
}

const Context& AppHandle::context() const {
  return app().ctx;
}

bool AppHandle::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(app().state_mu);
  return app().managed.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::state_any(std::type_index type) const {
  std::lock_guard lock(app().state_mu);
  auto it = app().managed.find(type);
  return it == app().managed.end() ? nullptr : it->second;
}

std::optional<WindowHandle> AppHandle::get_window(std::string_view label) const {
  std::optional<WindowHandle> out;
  call_on_main([&] {
    if (auto* rec = find_window(label)) out = WindowHandle(rec->label, rec->id);
  });
  return out;
}

std::vector<WindowHandle> AppHandle::windows() const {
  std::vector<WindowHandle> out;
  call_on_main([&] {
    for (auto& [id, rec] : app().windows)
      out.emplace_back(rec->label, rec->id);
  });
  return out;
}

Result<void> AppHandle::emit(std::string_view event, std::string payload_json) const {
  std::string name(event);
  if (!post_to_main([name, payload = std::move(payload_json)] {
        deliver_event(name, payload, std::nullopt);
      }))
    return std::unexpected(std::string("the event loop is not running"));
  return {};
}

} // namespace talvo::shell
