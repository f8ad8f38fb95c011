// The shell's own commands ("plugin:<name>|<command>"): events, app information, window and
// webview getters, paths. Commands of plugins this platform has no part for (images, menus,
// tray, resources) answer an error that names them.
#include "platform/shell/detail.hpp"

#include <filesystem>

namespace talvo::shell::detail {
namespace {

namespace fs = std::filesystem;

Result<Json> unsupported(const Invoke& call) {
  return std::unexpected(call.command() + " is not available on this platform");
}

// The window a getter is about: the "label" argument, or the caller's window.
Result<WindowRec*> target_window(const Invoke& call) {
  auto label = arg_opt_text(call, "label");
  if (!label) return std::unexpected(label.error());
  WindowRec* rec = *label ? find_window(**label) : find_window(call.window().id());
  if (!rec) return std::unexpected(std::string("window not found"));
  return rec;
}

double scale_of(WindowRec& r) {
  return gtk_widget_get_scale_factor(GTK_WIDGET(r.window));
}

Json monitor_json(GdkMonitor* mon, int scale) {
  if (!mon) return nullptr;
  GdkRectangle g, wa;
  gdk_monitor_get_geometry(mon, &g);
  gdk_monitor_get_workarea(mon, &wa);
  const char* model = gdk_monitor_get_model(mon);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"size", {{"width", g.width * scale}, {"height", g.height * scale}}},
              {"position", {{"x", g.x * scale}, {"y", g.y * scale}}},
              {"workArea",
               {{"position", {{"x", wa.x * scale}, {"y", wa.y * scale}}},
                {"size", {{"width", wa.width * scale}, {"height", wa.height * scale}}}}},
              {"scaleFactor", static_cast<double>(scale)}};
}

Result<Json> window_getter(const Invoke& call, std::string_view cmd) {
  if (cmd == "get_all_windows") {
    Json labels = Json::array();
    for (auto& [id, rec] : app().windows)
      labels.push_back(rec->label);
    return labels;
  }
  auto target = target_window(call);
  if (!target) return std::unexpected(target.error());
  WindowRec& r = **target;
  GtkWindow* w = r.window;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  int scale = static_cast<int>(scale_of(r));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  if (cmd == "scale_factor") return static_cast<double>(scale);
  if (cmd == "inner_size") {
    int cw = 0, ch = 0;
    gtk_window_get_size(w, &cw, &ch);
    return Json{{"width", cw * scale}, {"height", ch * scale}};
  }
  if (cmd == "outer_size") {
    GdkRectangle f{0, 0, 0, 0};
    if (gw) gdk_window_get_frame_extents(gw, &f);
    return Json{{"width", f.width * scale}, {"height", f.height * scale}};
  }
  if (cmd == "inner_position") {
    int x = 0, y = 0;
    if (gw) gdk_window_get_origin(gw, &x, &y);
    return Json{{"x", x * scale}, {"y", y * scale}};
  }
  if (cmd == "outer_position") {
    GdkRectangle f{0, 0, 0, 0};
    if (gw) gdk_window_get_frame_extents(gw, &f);
    return Json{{"x", f.x * scale}, {"y", f.y * scale}};
  }
  if (cmd == "is_fullscreen") return r.fullscreen;
  if (cmd == "is_minimized") return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
  if (cmd == "is_maximized") return static_cast<bool>(gtk_window_is_maximized(w));
  if (cmd == "is_focused") return static_cast<bool>(gtk_window_is_active(w));
  if (cmd == "is_decorated") return static_cast<bool>(gtk_window_get_decorated(w));
  if (cmd == "is_resizable" || cmd == "is_maximizable")
    return static_cast<bool>(gtk_window_get_resizable(w));
  if (cmd == "is_minimizable" || cmd == "is_closable" || cmd == "is_enabled") return true;
  if (cmd == "is_visible") return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)));
  if (cmd == "is_always_on_top") {
    return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ABOVE);
  }
  if (cmd == "title") {
    const char* t = gtk_window_get_title(w);
    return std::string(t ? t : "");
  }
  if (cmd == "current_monitor") {
    return monitor_json(gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr, scale);
  }
  if (cmd == "primary_monitor")
    return monitor_json(gdk_display_get_primary_monitor(display), scale);
  if (cmd == "available_monitors") {
    Json list = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      list.push_back(monitor_json(gdk_display_get_monitor(display, i), scale));
    return list;
  }
  if (cmd == "monitor_from_point") {
    auto x = arg_opt_f64(call, "x");
    if (!x) return std::unexpected(x.error());
    auto y = arg_opt_f64(call, "y");
    if (!y) return std::unexpected(y.error());
    return monitor_json(gdk_display_get_monitor_at_point(display,
                                                         static_cast<int>(x->value_or(0) / scale),
                                                         static_cast<int>(y->value_or(0) / scale)),
                        scale);
  }
  if (cmd == "cursor_position") {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    return Json{{"x", x * scale}, {"y", y * scale}};
  }
  if (cmd == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark ? "dark" : "light";
  }
  if (cmd == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(w))
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
    return nullptr;
  }
  return unsupported(call); // activity_name, scene_identifier: mobile platforms only
}

Result<Json> webview_getter(const Invoke& call, std::string_view cmd) {
  if (cmd == "get_all_webviews") {
    Json list = Json::array();
    for (auto& [id, rec] : app().windows)
      list.push_back(Json{{"label", rec->label}, {"windowLabel", rec->label}});
    return list;
  }
  WindowRec* rec = find_window(call.window().id());
  if (!rec) return std::unexpected(std::string("window not found"));
  int scale = static_cast<int>(scale_of(*rec));
  if (cmd == "webview_position") return Json{{"x", 0}, {"y", 0}};
  if (cmd == "webview_size") {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(rec->webview), &a);
    return Json{{"width", a.width * scale}, {"height", a.height * scale}};
  }
  if (cmd == "internal_toggle_devtools") {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(rec->webview);
    if (webkit_web_inspector_get_attached_height(inspector) > 0 ||
        webkit_web_inspector_is_attached(inspector))
      webkit_web_inspector_close(inspector);
    else
      webkit_web_inspector_show(inspector);
    return nullptr;
  }
  return unsupported(call);
}

Result<std::vector<std::string>> arg_paths(const Invoke& call) {
  auto it = call.args().find("paths");
  if (it == call.args().end() || !it->is_array())
    return std::unexpected("invalid args `paths` for command `" + call.command() +
                           "`: expected an array of strings");
  std::vector<std::string> out;
  for (auto& p : *it) {
    if (!p.is_string())
      return std::unexpected("invalid args `paths` for command `" + call.command() +
                             "`: expected an array of strings");
    out.push_back(p.get<std::string>());
  }
  return out;
}

std::optional<fs::path> base_directory(std::string_view name) {
  auto user_dir = [](GUserDirectory d) -> std::optional<fs::path> {
    const char* p = g_get_user_special_dir(d);
    if (!p) return std::nullopt;
    return fs::path(p);
  };
  const std::string id = app().ctx.identifier;
  if (name == "Home") return fs::path(g_get_home_dir());
  if (name == "Temp") return fs::path(g_get_tmp_dir());
  if (name == "Cache") return fs::path(g_get_user_cache_dir());
  if (name == "Config") return fs::path(g_get_user_config_dir());
  if (name == "Data" || name == "LocalData") return fs::path(g_get_user_data_dir());
  if (name == "AppCache") return fs::path(g_get_user_cache_dir()) / id;
  if (name == "AppConfig") return fs::path(g_get_user_config_dir()) / id;
  if (name == "AppData" || name == "AppLocalData") return fs::path(g_get_user_data_dir()) / id;
  if (name == "AppLog") return fs::path(g_get_user_data_dir()) / id / "logs";
  if (name == "Desktop") return user_dir(G_USER_DIRECTORY_DESKTOP);
  if (name == "Document") return user_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "Download") return user_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "Picture") return user_dir(G_USER_DIRECTORY_PICTURES);
  if (name == "Audio") return user_dir(G_USER_DIRECTORY_MUSIC);
  if (name == "Video") return user_dir(G_USER_DIRECTORY_VIDEOS);
  if (name == "Public") return user_dir(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "Template") return user_dir(G_USER_DIRECTORY_TEMPLATES);
  if (name == "Runtime") {
    const char* r = g_getenv("XDG_RUNTIME_DIR");
    if (r && *r) return fs::path(r);
    return std::nullopt;
  }
  if (name == "Executable") return fs::path(g_get_home_dir()) / ".local" / "bin";
  return std::nullopt;
}

Result<Json> path_command(const Invoke& call, std::string_view cmd) {
  if (cmd == "resolve_directory") {
    auto dir = arg_text(call, "directory");
    if (!dir) return std::unexpected(dir.error());
    auto rest = arg_opt_text(call, "path");
    if (!rest) return std::unexpected(rest.error());
    auto base = base_directory(*dir);
    if (!base) return std::unexpected("unknown or unavailable directory `" + *dir + "`");
    fs::path p = *base;
    if (*rest) p /= **rest;
    return p.lexically_normal().string();
  }
  if (cmd == "resolve" || cmd == "join") {
    auto paths = arg_paths(call);
    if (!paths) return std::unexpected(paths.error());
    fs::path p = cmd == "resolve" ? fs::current_path() : fs::path();
    for (auto& s : *paths)
      p /= s;
    std::string out = p.lexically_normal().string();
    return out.empty() ? std::string(".") : out;
  }
  auto path = arg_text(call, "path");
  if (!path) return std::unexpected(path.error());
  fs::path p(*path);
  if (cmd == "normalize") {
    std::string out = p.lexically_normal().string();
    return out.empty() ? std::string(".") : out;
  }
  if (cmd == "dirname") return p.parent_path().string();
  if (cmd == "extname") {
    std::string ext = p.extension().string();
    if (ext.empty()) return std::unexpected(std::string("the path has no extension"));
    return ext.substr(1);
  }
  if (cmd == "basename") {
    auto ext = arg_opt_text(call, "ext");
    if (!ext) return std::unexpected(ext.error());
    std::string base = p.filename().string();
    if (*ext && base.ends_with(**ext) && base.size() > (*ext)->size())
      base.resize(base.size() - (*ext)->size());
    return base;
  }
  if (cmd == "is_absolute") return p.is_absolute();
  return unsupported(call);
}

Result<Json> event_command(const Invoke& call, std::string_view cmd) {
  WindowRec* rec = find_window(call.window().id());
  if (!rec) return std::unexpected(std::string("window not found"));
  if (cmd == "listen" || cmd == "unlisten") {
    auto event = arg_text(call, "event");
    if (!event) return std::unexpected(event.error());
    auto key = cmd == "listen" ? "handler" : "eventId";
    auto id = arg_opt_u64(call, key);
    if (!id) return std::unexpected(id.error());
    if (!*id)
      return std::unexpected(std::string("invalid args `") + key + "` for command `" +
                             call.command() + "`: missing required key");
    if (cmd == "listen") {
      rec->listeners[*event].insert(static_cast<std::uint32_t>(**id));
      return static_cast<std::uint64_t>(**id);
    }
    auto it = rec->listeners.find(*event);
    if (it != rec->listeners.end()) it->second.erase(static_cast<std::uint32_t>(**id));
    return nullptr;
  }
  if (cmd == "emit" || cmd == "emit_to") {
    auto event = arg_text(call, "event");
    if (!event) return std::unexpected(event.error());
    auto it = call.args().find("payload");
    std::string payload = it == call.args().end() ? "null" : it->dump();
    std::optional<std::string> target;
    if (cmd == "emit_to") {
      auto t = call.args().find("target");
      if (t != call.args().end() && t->is_string())
        target = t->get<std::string>();
      else if (t != call.args().end() && t->is_object() && t->contains("label") &&
               (*t)["label"].is_string())
        target = (*t)["label"].get<std::string>();
    }
    deliver_event(*event, payload,
                  target ? std::optional<std::string_view>(*target) : std::nullopt);
    return nullptr;
  }
  return unsupported(call);
}

Result<Json> app_command(const Invoke& call, std::string_view cmd) {
  const Context& ctx = app().ctx;
  if (cmd == "version") return ctx.version;
  if (cmd == "name") return ctx.product_name;
  if (cmd == "identifier") return ctx.identifier;
  if (cmd == "shell_version") return ctx.shell_version;
  if (cmd == "bundle_type") return nullptr; // not run from a platform bundle
  if (cmd == "supports_multiple_windows") return true;
  if (cmd == "register_listener" || cmd == "remove_listener") return nullptr; // no app events here
  return unsupported(call);
}

} // namespace

bool dispatch_core_plugin(const Invoke& call) {
  std::string_view key = call.command();
  key.remove_prefix(7); // "plugin:"
  auto bar = key.find('|');
  if (bar == std::string_view::npos) return false;
  std::string_view plugin = key.substr(0, bar);
  std::string_view cmd = key.substr(bar + 1);
  auto run = [&]() -> std::optional<Result<Json>> {
    if (plugin == "event") return event_command(call, cmd);
    if (plugin == "app") return app_command(call, cmd);
    if (plugin == "window") return window_getter(call, cmd);
    if (plugin == "webview") return webview_getter(call, cmd);
    if (plugin == "path") return path_command(call, cmd);
    if (plugin == "image" || plugin == "menu" || plugin == "tray" || plugin == "resources")
      return unsupported(call);
    return std::nullopt;
  };
  auto r = run();
  if (!r) return false;
  call.answer(std::move(*r));
  return true;
}

} // namespace talvo::shell::detail
