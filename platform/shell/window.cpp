// Windows by label: a GtkWindow holding one WebKitWebView, built from a WindowConfig, and the
// operations of WindowHandle.
#include "platform/shell/detail.hpp"
#include "platform/shell/native_webview.hpp"
#include "platform/shell/navigation_status.hpp"
#include "platform/url/url.hpp"

#include <algorithm>
#include <condition_variable>
#include <gio/gio.h>
#include <random>

namespace talvo::shell {
namespace detail {
namespace {

// Gives 32 hex digits, 128 bits in all. 16 divides the range of random_device evenly, so no digit
// is favoured.
std::string random_key() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string key;
  for (int i = 0; i < 32; ++i)
    key += kHex[rd() % 16];
  return key;
}

constexpr gint64 kPlacementLife = 3 * G_USEC_PER_SEC;

// An unrealized window has no GdkWindow, so the primary monitor stands in, or the first one where
// none is primary. Without a monitor the area is all zero, and move_to_centre then ends at 0, 0.
GdkRectangle work_area_of(GtkWindow* win) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
  GdkMonitor* mon = gw ? gdk_display_get_monitor_at_window(display, gw)
                       : gdk_display_get_primary_monitor(display);
  if (!mon) mon = gdk_display_get_monitor(display, 0);
  GdkRectangle area{0, 0, 0, 0};
  if (mon) gdk_monitor_get_workarea(mon, &area);
  return area;
}

// Moves the window so that its frame, around an inner area of width x height, sits in the
// middle of the work area; a window larger than the work area keeps its top-left corner (and
// its title bar) on it.
void move_to_centre(GtkWindow* win, int width, int height) {
  GdkRectangle area = work_area_of(win);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
  int frame_w = 0, frame_h = 0;
  // The frame can be measured only once a GdkWindow exists; until then it counts as zero.
  if (gw) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gw, &frame);
    frame_w = std::max(0, frame.width - gdk_window_get_width(gw));
    frame_h = std::max(0, frame.height - gdk_window_get_height(gw));
  }
  // On a 1920 x 1080 area at 0, 0, an inner 800 x 600 with a frame of 10 x 40 goes to x = (1920 -
  // 810) / 2 = 555 and y = (1080 - 640) / 2 = 220. An inner width of 2000 without a frame gives x
  // = -40, which the max below raises to 0.
  int x = area.x + (area.width - (width + frame_w)) / 2;
  int y = area.y + (area.height - (height + frame_h)) / 2;
  gtk_window_move(win, std::max(area.x, x), std::max(area.y, y));
}

// Tells whether the window has the given inner size as a normal window. Full screen and maximised
// never count, even at the right size. It asks the GdkWindow because set_fullscreen changes the
// record's flag ahead of the real state.
bool settled(GtkWindow* win, int width, int height) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
  if (!gw) return false;
  const auto st = gdk_window_get_state(gw);
  if (st & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED)) return false;
  return gdk_window_get_width(gw) == width && gdk_window_get_height(gw) == height;
}

// After a configure or state change: the pending centring, once the asked-for size is there.
void finish_placement(WindowRec& rec) {
  if (!rec.placement) return;
  // An expired placement is dropped without a move, so a size that never arrived cannot make the
  // window jump much later.
  if (g_get_monotonic_time() > rec.placement->until) {
    rec.placement.reset();
    return;
  }
  Placement& p = *rec.placement;
  if (!p.recentre || !settled(rec.window, p.width, p.height)) return;
  // Cleared before the move, because moving brings another configure event and so another call of
  // this function. The placement itself stays until it expires, so center() can still use its
  // size.
  p.recentre = false;
  move_to_centre(rec.window, p.width, p.height);
}

void fire_event(WindowRec& rec, WindowEvent ev) {
  auto hooks = rec.event_hooks; // a hook may register another
  for (auto& h : hooks)
    h(ev);
}

// Scheme, host and port: what a document keeps while it moves within itself (pushState,
// fragments), and what a navigation target that is not yet a document must not lend it.
bool same_origin(std::string_view a, std::string_view b) {
  // An address that does not parse matches nothing, not even itself.
  auto ua = url::parse(a), ub = url::parse(b);
  return ua && ub && ua->scheme() == ub->scheme() && ua->host() == ub->host() &&
         ua->port() == ub->port();
}

// Every top-level navigation reports one outcome. A navigation that another replaces fails
// (cancelled) and finishes before the next one starts, so its finish is no success.
void report_completion(WindowRec& rec, NavigationCompleted outcome) {
  // load_changed lowers the flag when a load starts. It is raised before the hooks run, so a
  // second report for the same load, such as the finish after a failure, stops here.
  if (rec.completion_reported) return;
  rec.completion_reported = true;
  auto hooks = rec.nav_hooks;
  for (auto& h : hooks)
    h(outcome);
}

// Gives 0 when there is no main resource or no response; load_changed counts that as success,
// since only 400 and above fail there.
unsigned main_document_status(WebKitWebView* view) {
  WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
  WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
  return response ? webkit_uri_response_get_status_code(response) : 0;
}

// Carries the state of one navigation: the start clears what the last one left, the commit makes
// the target the window's document, and the finish reports the outcome if none was reported yet.
void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* rec = find_window(GPOINTER_TO_SIZE(data));
  if (!rec) return;
  switch (event) {
  case WEBKIT_LOAD_STARTED:
    rec->provisional = true;
    rec->load_requested = false;
    rec->completion_reported = false;
    rec->http_status = 0;
    rec->answer_refused = false;
    break;
  case WEBKIT_LOAD_REDIRECTED:
    break;
  case WEBKIT_LOAD_COMMITTED: {
    rec->provisional = false;
    const char* uri = webkit_web_view_get_uri(view);
    // Keeps one document back for calling_document. Going from A to B to C, each on its own
    // origin, leaves C committed and B previous: a late call from B is accepted, one from A is
    // not.
    rec->previous_uri = std::move(rec->committed_uri);
    rec->committed_uri = uri ? uri : "";
    rec->http_status = main_document_status(view);
    // A new document: its listeners are those it registers.
    rec->listeners.clear();
    break;
  }
  case WEBKIT_LOAD_FINISHED:
    // After load-failed (which comes first) this is a no-op.
    if (rec->http_status >= 400)
      report_completion(*rec, NavigationCompleted{false, web_error_status_for_http(
                                                             static_cast<int>(rec->http_status))});
    else
      report_completion(*rec, NavigationCompleted{true, 0});
    break;
  }
}

// Same-document navigations (history.pushState, fragments) change the address without a load.
// WebKit also sets the address to the target as soon as the shell asks for a load, and back to
// the document's when a load is abandoned: neither is a move of the document.
void uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* rec = find_window(GPOINTER_TO_SIZE(data));
  if (!rec || rec->provisional || rec->load_requested) return;
  const char* uri = webkit_web_view_get_uri(view);
  // A move within the document, such as from /index.html to /index.html#a, keeps the origin. An
  // address on another origin must not get into committed_uri, which calling_document relies on.
  if (!uri || !same_origin(uri, rec->committed_uri)) return;
  rec->committed_uri = uri;
}

gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto* rec = find_window(GPOINTER_TO_SIZE(data));
  if (!rec) return FALSE;
  rec->provisional = false;
  rec->load_requested = false;
  // Comes before the finished event, which then finds the outcome already given. Once
  // decide_policy has refused the answer, the policy interruption counts as unknown instead of
  // cancelled.
  report_completion(*rec,
                    NavigationCompleted{false, rec->answer_refused
                                                   ? web_error_status_for_refused_answer(error)
                                                   : web_error_status(error)});
  // TRUE stops WebKit's own handler, which would put its error page in the view; FALSE lets it
  // run.
  return rec->builtin_error_page ? FALSE : TRUE;
}

gboolean load_failed_tls(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags flags,
                         gpointer data) {
  auto* rec = find_window(GPOINTER_TO_SIZE(data));
  if (!rec) return FALSE;
  rec->provisional = false;
  rec->load_requested = false;
  report_completion(*rec, NavigationCompleted{false, web_error_status_for_tls(flags)});
  return rec->builtin_error_page ? FALSE : TRUE;
}

// An answer is shown in the view or not at all: one that WebKit would save as a file instead
// (an attachment, a type it cannot display) and one with nothing to show (204, 205) are refused.
bool can_show(WebKitResponsePolicyDecision* decision) {
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  if (!response) return false;
  const unsigned status = webkit_uri_response_get_status_code(response);
  if (status == SOUP_STATUS_NO_CONTENT || status == SOUP_STATUS_RESET_CONTENT) return false;
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return false;
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  char* type = nullptr;
  // The call allocates the disposition type for the caller, so GCharPtr frees it on both ways out.
  // Another type, such as inline, or no header at all lets the answer through.
  if (headers && soup_message_headers_get_content_disposition(headers, &type, nullptr)) {
    GCharPtr disposition(type);
    if (g_ascii_strcasecmp(disposition.get(), "attachment") == 0) return false;
  }
  return true;
}

// FALSE leaves the decision to WebKit, as for navigations and new windows. A refused answer in a
// subframe is dropped too but leaves no mark, because the outcome belongs to the main document.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (can_show(response)) return FALSE;
  if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
    // Has to be set before the decision is ignored: that ends the load, and load_failed reads the
    // mark to choose the status.
    if (auto* rec = find_window(GPOINTER_TO_SIZE(data))) rec->answer_refused = true;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// No page raises a sign-in dialog: a challenge is answered with no credentials, so the answer
// that asked for them (401, 407) is what the page gets.
gboolean authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
  webkit_authentication_request_authenticate(request, nullptr);
  return TRUE;
}

gboolean permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // No page gets a device, notification or other permission from the shell.
  webkit_permission_request_deny(request);
  return TRUE;
}

GtkWidget* create_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr; // window.open and target=_blank open nothing; windows come from commands
}

gboolean focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  if (auto* rec = find_window(GPOINTER_TO_SIZE(data))) {
    rec->focused = true;
    fire_event(*rec, WindowEvent::FocusGained);
  }
  return FALSE;
}

gboolean focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  if (auto* rec = find_window(GPOINTER_TO_SIZE(data))) {
    rec->focused = false;
    fire_event(*rec, WindowEvent::FocusLost);
  }
  return FALSE;
}

gboolean window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  if (auto* rec = find_window(GPOINTER_TO_SIZE(data))) {
    // The state the window really has replaces what set_fullscreen or unmaximize noted ahead.
    // Leaving full screen may be what a pending centring waits for, so it is tried here as well.
    rec->fullscreen = ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    rec->maximized = ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    finish_placement(*rec);
  }
  return FALSE;
}

// Follows changes of size and position, so this is where a resize asked for by set_inner_size is
// seen to have arrived.
gboolean configured(GtkWidget*, GdkEventConfigure*, gpointer data) {
  if (auto* rec = find_window(GPOINTER_TO_SIZE(data))) finish_placement(*rec);
  return FALSE;
}

void window_destroyed(GtkWidget*, gpointer data) {
  auto& a = app();
  auto id = static_cast<std::uint64_t>(GPOINTER_TO_SIZE(data));
  auto it = a.windows.find(id);
  if (it == a.windows.end()) return;
  // The record leaves the map before the hooks run, so a.windows no longer lists the window, while
  // this local owner keeps the record alive for them. A repeated destroy signal finds no entry and
  // stops above.
  std::unique_ptr<WindowRec> rec = std::move(it->second);
  a.windows.erase(it);
  fire_event(*rec, WindowEvent::Destroyed);
  // The handlers that build() put on the webview share the id as their data, so one call removes
  // them all.
  g_signal_handlers_disconnect_by_data(rec->webview, data);
  // The shell ends when its last window is gone.
  if (a.windows.empty() && !a.exit_requested) {
    a.exit_requested = true;
    gtk_main_quit();
  }
}

// With neither an allow list nor a block list the script runs on every address. The content
// manager holds its own reference, so ours can end here.
void add_top_frame_script(WebKitUserContentManager* content, const std::string& source) {
  UserScriptPtr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                              nullptr));
  webkit_user_content_manager_add_script(content, script.get());
}

// The order matters: scripts go into the content manager first, then come view, window and
// signals, then the entry in a.windows, and the load last. Has to run on the main thread, which
// build_window sees to.
Result<WindowHandle> build(WindowConfig cfg) {
  auto& a = app();
  if (find_window(cfg.label))
    return std::unexpected("a window with the label `" + cfg.label + "` already exists");
  if (cfg.label.empty()) return std::unexpected(std::string("a window label cannot be empty"));

  std::string address;
  if (cfg.target == WindowConfig::Target::Embedded) {
    // An empty path means index.html, and a missing leading slash is added, so both "" and
    // "index.html" end in /index.html behind kAppOrigin.
    std::string path = cfg.url.empty() ? "index.html" : cfg.url;
    if (path.front() != '/') path.insert(path.begin(), '/');
    address = std::string(kAppOrigin) + path;
  } else {
    address = cfg.url;
  }

  auto rec = std::make_unique<WindowRec>();
  rec->id = a.next_window_id++;
  rec->label = cfg.label;
  rec->key = random_key();
  rec->content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  if (a.ctx.global_api) add_top_frame_script(rec->content.get(), page_api_script(rec->key));
  if (!cfg.init_script.empty()) add_top_frame_script(rec->content.get(), cfg.init_script);

  // Both properties are construct-only: the context and the content manager cannot be set on the
  // view later.
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", a.web_context.get(),
                                   "user-content-manager", rec->content.get(), nullptr));
  if (!view) return std::unexpected(std::string("the webview could not be created"));
  rec->webview = view;
  auto* settings = webkit_web_view_get_settings(view);
#ifndef NDEBUG
  // The Web Inspector, for developers' builds only.
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  auto* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  rec->window = win;
  gtk_window_set_title(win, cfg.title.c_str());
  gtk_window_set_decorated(win, cfg.decorations);
  gtk_window_set_resizable(win, cfg.resizable);
  if (cfg.inner_size) {
    gtk_window_set_default_size(win, static_cast<int>(cfg.inner_size->first),
                                static_cast<int>(cfg.inner_size->second));
  }
  if (cfg.min_inner_size) {
    // The minimum is put on the view, so it holds for the page area. GTK derives the window's own
    // minimum from it, which set_inner_size reads back.
    gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(cfg.min_inner_size->first),
                                static_cast<int>(cfg.min_inner_size->second));
  }
  // Sinks the view's floating reference, so the window owns the view from here on.
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));

  // Handlers get the id and not a pointer to the record, so a signal that comes late finds no
  // record instead of a freed one.
  gpointer data = GSIZE_TO_POINTER(rec->id);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), data);
  g_signal_connect(view, "notify::uri", G_CALLBACK(uri_changed), data);
  g_signal_connect(view, "load-failed", G_CALLBACK(load_failed), data);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(load_failed_tls), data);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), data);
  g_signal_connect(view, "authenticate", G_CALLBACK(authenticate), data);
  g_signal_connect(view, "permission-request", G_CALLBACK(permission_request), data);
  g_signal_connect(view, "create", G_CALLBACK(create_new_view), data);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(focus_in), data);
  g_signal_connect(win, "focus-out-event", G_CALLBACK(focus_out), data);
  g_signal_connect(win, "window-state-event", G_CALLBACK(window_state), data);
  g_signal_connect(win, "configure-event", G_CALLBACK(configured), data);
  g_signal_connect(win, "destroy", G_CALLBACK(window_destroyed), data);

  // The record lives on the heap, so r stays valid when its owner moves into the map. The entry
  // must exist before the window is shown or loads, because the handlers look it up.
  WindowRec& r = *rec;
  a.windows.emplace(r.id, std::move(rec));
  connect_channel(r);

  if (cfg.maximized) gtk_window_maximize(win);
  // Shown even when the window stays hidden, so that a later show() of the window alone brings up
  // the page.
  gtk_widget_show(GTK_WIDGET(view));
  if (cfg.visible) gtk_widget_show(GTK_WIDGET(win));
  // Raised before the load, because the address changes at once: uri_changed would otherwise take
  // a target on the same origin for a move of the document.
  r.load_requested = true;
  webkit_web_view_load_uri(view, address.c_str());
  return WindowHandle(r.label, r.id);
}

} // namespace

// Gives back the reported address and not the known one, as the document may have moved within
// itself since. Without a match of origin there is no result.
std::optional<std::string> calling_document(const WindowRec& rec, const std::string& reported) {
  // A document reports its own Location, which it can move only within its origin. Calls of
  // the document before the current one may still arrive; those of older ones are refused.
  for (const std::string* known : {&rec.committed_uri, &rec.previous_uri})
    if (!known->empty() && same_origin(reported, *known)) return reported;
  return std::nullopt;
}

} // namespace detail

using namespace detail;

Result<WindowHandle> AppHandle::build_window(WindowConfig config) const {
  std::optional<Result<WindowHandle>> out;
  // The lambda works on locals of this function, so call_on_main has to wait for it; an empty out
  // means it did not run.
  if (!call_on_main([&] { out = build(std::move(config)); }) || !out)
    return std::unexpected(std::string("the event loop is not running"));
  return std::move(*out);
}

namespace {

// The result type comes from the lambda, so each lambda spells out its Result; it could not be
// deduced from a bare return {}. The callable goes into a std::function and so must be copyable.
template <class F> auto on_window(std::uint64_t id, F&& fn) {
  using R = std::invoke_result_t<F, WindowRec&>;
  return with_window<typename R::value_type>(id, std::function<R(WindowRec&)>(std::forward<F>(fn)));
}

} // namespace

// The committed address and not WebKit's, which already shows the target while a load is pending.
// Empty until the first document commits.
Result<std::string> WindowHandle::url() const {
  return on_window(id_, [](WindowRec& r) -> Result<std::string> { return r.committed_uri; });
}

Result<void> WindowHandle::show() const {
  return on_window(id_, [](WindowRec& r) -> Result<void> {
    gtk_widget_show(GTK_WIDGET(r.window));
    return {};
  });
}

Result<void> WindowHandle::hide() const {
  return on_window(id_, [](WindowRec& r) -> Result<void> {
    gtk_widget_hide(GTK_WIDGET(r.window));
    return {};
  });
}

Result<void> WindowHandle::set_focus() const {
  return on_window(id_, [](WindowRec& r) -> Result<void> {
    gtk_window_present_with_time(r.window, GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(r.webview));
    return {};
  });
}

// Only asks for the close; the record goes later, when the destroy signal reaches
// window_destroyed.
Result<void> WindowHandle::close() const {
  return on_window(id_, [](WindowRec& r) -> Result<void> {
    gtk_window_close(r.window);
    return {};
  });
}

Result<void> WindowHandle::set_decorations(bool on) const {
  return on_window(id_, [on](WindowRec& r) -> Result<void> {
    gtk_window_set_decorated(r.window, on);
    return {};
  });
}

Result<void> WindowHandle::set_fullscreen(bool on) const {
  return on_window(id_, [on](WindowRec& r) -> Result<void> {
    if (on)
      gtk_window_fullscreen(r.window);
    else
      gtk_window_unfullscreen(r.window);
    // The window manager acts later, so the wish is noted now for is_fullscreen; window_state then
    // enters the real state.
    r.fullscreen = on;
    return {};
  });
}

Result<void> WindowHandle::maximize() const {
  return on_window(id_, [](WindowRec& r) -> Result<void> {
    gtk_window_maximize(r.window);
    return {};
  });
}

Result<void> WindowHandle::unmaximize() const {
  return on_window(id_, [](WindowRec& r) -> Result<void> {
    gtk_window_unmaximize(r.window);
    r.maximized = false;
    return {};
  });
}

Result<void> WindowHandle::set_inner_size(double width, double height) const {
  return on_window(id_, [width, height](WindowRec& r) -> Result<void> {
    // Fractions are cut off before the check, so 0.5 counts as 0 and is refused.
    int w = static_cast<int>(width), h = static_cast<int>(height);
    if (w <= 0 || h <= 0) return std::unexpected(std::string("invalid window size"));
    gtk_window_resize(r.window, w, h);
    // GTK keeps the window at least at its minimum, so that is the size it will take.
    GtkRequisition min{0, 0};
    gtk_widget_get_preferred_size(GTK_WIDGET(r.window), &min, nullptr);
    // Notes the size to come, so that center() called right after can use it. With a minimum of
    // 400 x 300, asking for 300 x 500 gives 400 x 500. A centring still pending from before is
    // dropped.
    Placement& p = r.placement.emplace();
    p.width = std::max(w, min.width);
    p.height = std::max(h, min.height);
    p.recentre = false;
    p.until = g_get_monotonic_time() + kPlacementLife;
    return {};
  });
}

Result<void> WindowHandle::center() const {
  return on_window(id_, [](WindowRec& r) -> Result<void> {
    int w = 0, h = 0;
    // A size asked for a moment ago goes before the current one, which may still be the old.
    // Otherwise the current size is used, and its until of 0 leaves the placement expired unless
    // the code below extends it.
    if (r.placement && g_get_monotonic_time() <= r.placement->until) {
      w = r.placement->width;
      h = r.placement->height;
    } else {
      gtk_window_get_size(r.window, &w, &h);
      r.placement = Placement{w, h, false, 0};
    }
    move_to_centre(r.window, w, h);
    // Not there yet (still full screen, maximised or at the old size): once more on arrival.
    if (!settled(r.window, w, h)) {
      // finish_placement repeats the move once an event shows that the size has arrived, provided
      // this happens within kPlacementLife.
      r.placement->recentre = true;
      r.placement->until = g_get_monotonic_time() + kPlacementLife;
    }
    return {};
  });
}

// Leaves out the window manager's frame. Right after set_inner_size it can still be the old size.
Result<std::pair<int, int>> WindowHandle::inner_size() const {
  return on_window(id_, [](WindowRec& r) -> Result<std::pair<int, int>> {
    int w = 0, h = 0;
    gtk_window_get_size(r.window, &w, &h);
    return std::pair{w, h};
  });
}

Result<std::pair<int, int>> WindowHandle::outer_position() const {
  return on_window(id_, [](WindowRec& r) -> Result<std::pair<int, int>> {
    int x = 0, y = 0;
    gtk_window_get_position(r.window, &x, &y);
    return std::pair{x, y};
  });
}

Result<bool> WindowHandle::is_fullscreen() const {
  return on_window(id_, [](WindowRec& r) -> Result<bool> { return r.fullscreen; });
}

Result<bool> WindowHandle::is_maximized() const {
  return on_window(id_, [](WindowRec& r) -> Result<bool> {
    return static_cast<bool>(gtk_window_is_maximized(r.window));
  });
}

Result<bool> WindowHandle::is_visible() const {
  return on_window(id_, [](WindowRec& r) -> Result<bool> {
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(r.window)));
  });
}

Result<bool> WindowHandle::is_focused() const {
  return on_window(id_, [](WindowRec& r) -> Result<bool> {
    return static_cast<bool>(gtk_window_is_active(r.window));
  });
}

Result<bool> WindowHandle::is_decorated() const {
  return on_window(id_, [](WindowRec& r) -> Result<bool> {
    return static_cast<bool>(gtk_window_get_decorated(r.window));
  });
}

Result<std::string> WindowHandle::title() const {
  return on_window(id_, [](WindowRec& r) -> Result<std::string> {
    const char* t = gtk_window_get_title(r.window);
    return std::string(t ? t : "");
  });
}

Result<void> WindowHandle::navigate(const std::string& url) const {
  return on_window(id_, [url](WindowRec& r) -> Result<void> {
    r.load_requested = true;
    webkit_web_view_load_uri(r.webview, url.c_str());
    return {};
  });
}

Result<void> WindowHandle::show_html(std::string html) const {
  return on_window(id_, [html = std::move(html)](WindowRec& r) -> Result<void> {
    r.load_requested = true;
    webkit_web_view_load_html(r.webview, html.c_str(), nullptr);
    return {};
  });
}

Result<void> WindowHandle::set_builtin_error_page(bool enabled) const {
  return on_window(id_, [enabled](WindowRec& r) -> Result<void> {
    r.builtin_error_page = enabled;
    return {};
  });
}

Result<void> WindowHandle::clear_all_browsing_data() const {
  // Waits until the data is gone, so that a navigation made next carries no old cookie. On the
  // main thread the wait runs the loop (bounded), as the caller cannot be suspended there.
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ok = true;
    std::string error;
  };
  // Shared with the callback, so that one arriving after the timeout still finds its target alive.
  auto done = std::make_shared<Done>();
  auto started = on_window(id_, [done](WindowRec&) -> Result<void> {
    // The callback runs exactly once and takes the holder back.
    auto holder = std::make_unique<std::shared_ptr<Done>>(done);
    // Clears the whole profile, as the data manager is the application's; the window only has to
    // exist. The time span 0 means data of any age. The callback can carry only a plain pointer,
    // hence the holder on the heap.
    webkit_website_data_manager_clear(
        app().data_manager.get(), WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer user) {
          std::unique_ptr<std::shared_ptr<Done>> d(static_cast<std::shared_ptr<Done>*>(user));
          GError* error = nullptr;
          gboolean ok = webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(src),
                                                                 res, &error);
          GErrorPtr err(error);
          {
            std::lock_guard lock((*d)->mu);
            (*d)->done = true;
            (*d)->ok = ok;
            if (err) (*d)->error = err->message;
          }
          (*d)->cv.notify_all();
        },
        holder.release());
    return {};
  });
  // If nothing was started, done would never be set, so the wait is skipped.
  if (!started) return started;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (on_main_thread()) {
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // Held only for the check: the callback runs inside the iteration below, on this same
        // thread, and takes the same mutex.
        std::lock_guard lock(done->mu);
        if (done->done) break;
      }
      g_main_context_iteration(nullptr, TRUE);
    }
  } else {
    std::unique_lock lock(done->mu);
    // The predicate also covers a callback that finished before the wait began.
    done->cv.wait_until(lock, deadline, [&] { return done->done; });
  }
  std::lock_guard lock(done->mu);
  if (!done->done) return std::unexpected(std::string("clearing browsing data timed out"));
  if (!done->ok)
    return std::unexpected(done->error.empty() ? "clearing browsing data failed" : done->error);
  return {};
}

Result<void> WindowHandle::eval(const std::string& script) const {
  return on_window(id_, [script](WindowRec& r) -> Result<void> {
    // The length -1 means a null-terminated script. Without a callback, an error thrown by the
    // script goes unreported as well.
    webkit_web_view_evaluate_javascript(r.webview, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return {};
  });
}

Result<void> WindowHandle::on_event(std::function<void(WindowEvent)> hook) const {
  return on_window(id_, [hook = std::move(hook)](WindowRec& r) -> Result<void> {
    // Hooks add up in the order they were registered and stay until the record goes.
    r.event_hooks.push_back(hook);
    return {};
  });
}

Result<void>
WindowHandle::on_navigation_completed(std::function<void(NavigationCompleted)> hook) const {
  return on_window(id_, [hook = std::move(hook)](WindowRec& r) -> Result<void> {
    r.nav_hooks.push_back(hook);
    return {};
  });
}

// fn must not keep the plain pointer after it returns, since the view belongs to the window and
// goes with it.
Result<void> with_native_webview(const WindowHandle& window,
                                 std::function<void(WebKitWebView*)> fn) {
  return on_window(window.id(), [fn = std::move(fn)](WindowRec& r) -> Result<void> {
    fn(r.webview);
    return {};
  });
}

} // namespace talvo::shell
