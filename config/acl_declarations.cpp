#include "config/acl_declarations.hpp"

#include <array>
#include <talvo/settings.hpp>

namespace talvo::config {
namespace {

using Names = std::string_view;

// ---- The application's own commands --------------------------------------------------------
// The 17 talvo_/tts_ commands of the dispatch table, and three commands of the sibling desktop
// product that are permitted here but answered by no handler.
constexpr std::array<Names, 20> kOwnCommands = {
    "pexa_devtools",
    "pexa_private_window",
    "pexa_set_options",
    "talvo_app_ready",
    "talvo_gate_open",
    "talvo_gate_show",
    "talvo_open_app_window",
    "talvo_open_window",
    "talvo_signin_forget",
    "talvo_signin_forget_here",
    "talvo_signin_mint",
    "talvo_signin_share",
    "talvo_signin_state",
    "talvo_update_begin",
    "talvo_update_chunk",
    "talvo_update_install",
    "talvo_window_ctl",
    "tts_available",
    "tts_speak",
    "tts_stop",
};

// ---- Core plugin: path ----------------------------------------------------------------------
constexpr std::array<Names, 8> kPathDefault = {
    "resolve_directory", "resolve", "normalize", "join",
    "dirname",           "extname", "basename",  "is_absolute"};
constexpr std::array<Names, 0> kPathOther = {};

// ---- Core plugin: event ---------------------------------------------------------------------
constexpr std::array<Names, 4> kEventDefault = {"listen", "unlisten", "emit", "emit_to"};
constexpr std::array<Names, 0> kEventOther = {};

// ---- Core plugin: window --------------------------------------------------------------------
// The default set reads window state; only internal_toggle_maximize changes it. Pages change
// their window through talvo_window_ctl instead.
constexpr std::array<Names, 28> kWindowDefault = {
    "get_all_windows",    "scale_factor",
    "inner_position",     "outer_position",
    "inner_size",         "outer_size",
    "is_fullscreen",      "is_minimized",
    "is_maximized",       "is_focused",
    "is_decorated",       "is_resizable",
    "is_maximizable",     "is_minimizable",
    "is_closable",        "is_visible",
    "is_enabled",         "title",
    "current_monitor",    "primary_monitor",
    "monitor_from_point", "available_monitors",
    "cursor_position",    "theme",
    "is_always_on_top",   "activity_name",
    "scene_identifier",   "internal_toggle_maximize",
};
constexpr std::array<Names, 50> kWindowOther = {
    "center",
    "close",
    "create",
    "destroy",
    "hide",
    "maximize",
    "minimize",
    "request_user_attention",
    "set_always_on_bottom",
    "set_always_on_top",
    "set_background_color",
    "set_badge_count",
    "set_badge_label",
    "set_closable",
    "set_content_protected",
    "set_cursor_grab",
    "set_cursor_icon",
    "set_cursor_position",
    "set_cursor_visible",
    "set_decorations",
    "set_effects",
    "set_enabled",
    "set_focus",
    "set_focusable",
    "set_fullscreen",
    "set_icon",
    "set_ignore_cursor_events",
    "set_max_size",
    "set_maximizable",
    "set_min_size",
    "set_minimizable",
    "set_overlay_icon",
    "set_position",
    "set_progress_bar",
    "set_resizable",
    "set_shadow",
    "set_simple_fullscreen",
    "set_size",
    "set_size_constraints",
    "set_skip_taskbar",
    "set_theme",
    "set_title",
    "set_title_bar_style",
    "set_visible_on_all_workspaces",
    "show",
    "start_dragging",
    "start_resize_dragging",
    "toggle_maximize",
    "unmaximize",
    "unminimize",
};

// ---- Core plugin: webview -------------------------------------------------------------------
constexpr std::array<Names, 4> kWebviewDefault = {"get_all_webviews", "webview_position",
                                                  "webview_size", "internal_toggle_devtools"};
constexpr std::array<Names, 14> kWebviewOther = {
    "clear_all_browsing_data",
    "create_webview",
    "create_webview_window",
    "print",
    "reparent",
    "set_webview_auto_resize",
    "set_webview_background_color",
    "set_webview_focus",
    "set_webview_position",
    "set_webview_size",
    "set_webview_zoom",
    "webview_close",
    "webview_hide",
    "webview_show",
};

// ---- Core plugin: app -----------------------------------------------------------------------
constexpr std::array<Names, 8> kAppDefault = {"version",         "name",
                                              "shell_version",   "identifier",
                                              "bundle_type",     "register_listener",
                                              "remove_listener", "supports_multiple_windows"};
constexpr std::array<Names, 7> kAppOther = {
    "app_hide",          "app_show",      "default_window_icon", "fetch_data_store_identifiers",
    "remove_data_store", "set_app_theme", "set_dock_visibility"};

// ---- Core plugin: image ---------------------------------------------------------------------
constexpr std::array<Names, 5> kImageDefault = {"new", "from_bytes", "from_path", "rgba", "size"};
constexpr std::array<Names, 0> kImageOther = {};

// ---- Core plugin: resources -----------------------------------------------------------------
constexpr std::array<Names, 1> kResourcesDefault = {"close"};
constexpr std::array<Names, 0> kResourcesOther = {};

// ---- Core plugin: menu ----------------------------------------------------------------------
constexpr std::array<Names, 22> kMenuDefault = {
    "new",
    "append",
    "prepend",
    "insert",
    "remove",
    "remove_at",
    "items",
    "get",
    "popup",
    "create_default",
    "set_as_app_menu",
    "set_as_window_menu",
    "text",
    "set_text",
    "is_enabled",
    "set_enabled",
    "set_accelerator",
    "set_as_windows_menu_for_nsapp",
    "set_as_help_menu_for_nsapp",
    "is_checked",
    "set_checked",
    "set_icon",
};
constexpr std::array<Names, 0> kMenuOther = {};

// ---- Core plugin: tray ----------------------------------------------------------------------
constexpr std::array<Names, 12> kTrayDefault = {
    "new",
    "get_by_id",
    "remove_by_id",
    "set_icon",
    "set_menu",
    "set_tooltip",
    "set_title",
    "set_visible",
    "set_temp_dir_path",
    "set_icon_as_template",
    "set_icon_with_as_template",
    "set_show_menu_on_left_click",
};
constexpr std::array<Names, 0> kTrayOther = {};

constexpr std::array<PluginDeclaration, 9> kCorePlugins = {{
    {"path", kPathDefault, kPathOther},
    {"event", kEventDefault, kEventOther},
    {"window", kWindowDefault, kWindowOther},
    {"webview", kWebviewDefault, kWebviewOther},
    {"app", kAppDefault, kAppOther},
    {"image", kImageDefault, kImageOther},
    {"resources", kResourcesDefault, kResourcesOther},
    {"menu", kMenuDefault, kMenuOther},
    {"tray", kTrayDefault, kTrayOther},
}};

// ---- The capability -------------------------------------------------------------------------
constexpr std::array<Names, 3> kCapabilityWindows = {"main", "talvo-battle-*", "private-*"};
constexpr std::array<Names, 21> kCapabilityPermissions = {
    "allow-pexa-devtools",
    "allow-pexa-private-window",
    "allow-pexa-set-options",
    "allow-talvo-app-ready",
    "allow-talvo-gate-open",
    "allow-talvo-gate-show",
    "allow-talvo-open-app-window",
    "allow-talvo-open-window",
    "allow-talvo-signin-forget",
    "allow-talvo-signin-forget-here",
    "allow-talvo-signin-mint",
    "allow-talvo-signin-share",
    "allow-talvo-signin-state",
    "allow-talvo-update-begin",
    "allow-talvo-update-chunk",
    "allow-talvo-update-install",
    "allow-talvo-window-ctl",
    "allow-tts-available",
    "allow-tts-speak",
    "allow-tts-stop",
    "core:default",
};

std::string kebab(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  for (char c : command)
    id += c == '_' ? '-' : c;
  return id;
}

void add_pair(AclManifest& m, std::string_view command) {
  std::string allow = allow_id(command), deny = deny_id(command);
  m.permissions.emplace(allow, AclPermission{allow, {std::string(command)}, {}});
  m.permissions.emplace(deny, AclPermission{deny, {}, {std::string(command)}});
}

} // namespace

std::span<const std::string_view> own_commands() {
  return kOwnCommands;
}
std::span<const PluginDeclaration> core_plugins() {
  return kCorePlugins;
}

std::string allow_id(std::string_view command) {
  return kebab("allow-", command);
}
std::string deny_id(std::string_view command) {
  return kebab("deny-", command);
}

AclCatalogue make_catalogue() {
  AclCatalogue cat;

  AclManifest own;
  for (auto c : kOwnCommands)
    add_pair(own, c);
  cat.entries.emplace(kAppAclKey, std::move(own));

  AclManifest core;
  core.default_set = AclSet{"default", {}};
  for (const auto& plugin : kCorePlugins) {
    const std::string key = "core:" + std::string(plugin.name);
    core.default_set->members.push_back(key + ":default");

    AclManifest m;
    m.default_set = AclSet{"default", {}};
    for (auto c : plugin.default_commands) {
      add_pair(m, c);
      m.default_set->members.push_back(allow_id(c));
    }
    for (auto c : plugin.other_commands)
      add_pair(m, c);
    cat.entries.emplace(key, std::move(m));
  }
  cat.entries.emplace("core", std::move(core));
  return cat;
}

AclCapability make_capability() {
  AclCapability cap;
  for (auto w : kCapabilityWindows)
    cap.windows.emplace_back(w);
  cap.local = true;
  cap.remote = {
      "https://" + std::string(settings::kAppHost),
      "https://" + std::string(settings::kSiblingHost),
      "https://*." + std::string(settings::kMakerDomain),
  };
  for (auto p : kCapabilityPermissions)
    cap.permissions.emplace_back(p);
  return cap;
}

} // namespace talvo::config
