// The permission catalogue and the resolved command authority, against the tables they must
// reproduce, and the check as a table of (key, window, page) cases.
#include "config/acl.hpp"
#include "config/acl_declarations.hpp"
#include "config/context.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <talvo/settings.hpp>
#include <vector>

namespace talvo::config {
namespace {

std::string s(std::string_view v) {
  return std::string(v);
}

const AclAuthority& authority() {
  static const std::shared_ptr<const AclAuthority> a = [] {
    auto r = make_authority();
    if (!r) ADD_FAILURE() << r.error();
    return r ? *r : nullptr;
  }();
  return *a;
}

const AclCatalogue& catalogue() {
  return authority().catalogue;
}

// ---- Catalogue ------------------------------------------------------------------------------

TEST(ConfigCatalogue, ElevenEntriesInKeyOrder) {
  std::vector<std::string> keys;
  for (const auto& [k, m] : catalogue().entries)
    keys.push_back(k);
  const std::vector<std::string> want = {
      "__app-acl__", "core",           "core:app",  "core:event",   "core:image", "core:menu",
      "core:path",   "core:resources", "core:tray", "core:webview", "core:window"};
  EXPECT_EQ(keys, want);
}

TEST(ConfigCatalogue, OwnEntryHoldsFortyPermissionsAllowFirst) {
  const AclManifest* own = catalogue().entry("__app-acl__");
  ASSERT_NE(own, nullptr);
  EXPECT_FALSE(own->default_set.has_value());
  ASSERT_EQ(own->permissions.size(), 40u);
  const auto cmds = own_commands();
  ASSERT_EQ(cmds.size(), 20u);
  EXPECT_TRUE(std::is_sorted(cmds.begin(), cmds.end()));
  size_t i = 0;
  for (const auto& [id, p] : own->permissions) {
    const std::string c(cmds[i % 20]);
    std::string k = c;
    std::replace(k.begin(), k.end(), '_', '-');
    EXPECT_EQ(p.id, id);
    if (i < 20) {
      EXPECT_EQ(id, "allow-" + k);
      EXPECT_EQ(p.allow, std::vector<std::string>{c});
      EXPECT_TRUE(p.deny.empty());
    } else {
      EXPECT_EQ(id, "deny-" + k);
      EXPECT_EQ(p.deny, std::vector<std::string>{c});
      EXPECT_TRUE(p.allow.empty());
    }
    ++i;
  }
  EXPECT_NE(catalogue().permission("__app-acl__", "allow-talvo-signin-forget-here"), nullptr);
  EXPECT_NE(catalogue().permission("__app-acl__", "deny-pexa-set-options"), nullptr);
}

TEST(ConfigCatalogue, CoreEntryGathersTheNineDefaultSets) {
  const AclManifest* core = catalogue().entry("core");
  ASSERT_NE(core, nullptr);
  EXPECT_TRUE(core->permissions.empty());
  ASSERT_TRUE(core->default_set.has_value());
  EXPECT_EQ(core->default_set->id, "default");
  const std::vector<std::string> want = {
      "core:path:default",      "core:event:default", "core:window:default",
      "core:webview:default",   "core:app:default",   "core:image:default",
      "core:resources:default", "core:menu:default",  "core:tray:default"};
  EXPECT_EQ(core->default_set->members, want);
}

TEST(ConfigCatalogue, PluginEntrySizes) {
  struct Row {
    const char* key;
    size_t commands, defaults;
  };
  const Row rows[] = {{"core:app", 15, 8},   {"core:event", 4, 4},    {"core:image", 5, 5},
                      {"core:menu", 22, 22}, {"core:path", 8, 8},     {"core:resources", 1, 1},
                      {"core:tray", 12, 12}, {"core:webview", 18, 4}, {"core:window", 78, 28}};
  size_t total = 0;
  for (const Row& r : rows) {
    const AclManifest* m = catalogue().entry(r.key);
    ASSERT_NE(m, nullptr) << r.key;
    EXPECT_EQ(m->permissions.size(), 2 * r.commands) << r.key;
    ASSERT_TRUE(m->default_set.has_value()) << r.key;
    EXPECT_EQ(m->default_set->id, "default");
    EXPECT_EQ(m->default_set->members.size(), r.defaults) << r.key;
    total += m->permissions.size();
    // Every member is a bare allow id of the same entry; no permission fills both lists.
    for (const auto& member : m->default_set->members) {
      EXPECT_TRUE(member.starts_with("allow-")) << member;
      EXPECT_NE(catalogue().permission(r.key, member), nullptr) << r.key << " " << member;
    }
    for (const auto& [id, p] : m->permissions) {
      EXPECT_EQ(p.allow.size() + p.deny.size(), 1u) << r.key << " " << id;
      const std::string& c = p.allow.empty() ? p.deny.front() : p.allow.front();
      EXPECT_EQ(id, (p.allow.empty() ? deny_id(c) : allow_id(c)));
      // Both halves of every command are there.
      EXPECT_NE(catalogue().permission(r.key, allow_id(c)), nullptr);
      EXPECT_NE(catalogue().permission(r.key, deny_id(c)), nullptr);
    }
    // "default" is a set, never a permission.
    EXPECT_EQ(catalogue().permission(r.key, "default"), nullptr);
  }
  EXPECT_EQ(total, 326u);
}

TEST(ConfigCatalogue, DefaultSetKeepsItsOrderNotTheIdOrder) {
  const AclManifest* ev = catalogue().entry("core:event");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->default_set->members, (std::vector<std::string>{"allow-listen", "allow-unlisten",
                                                                "allow-emit", "allow-emit-to"}));
  std::vector<std::string> ids;
  for (const auto& [id, p] : ev->permissions)
    ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"allow-emit", "allow-emit-to", "allow-listen",
                                           "allow-unlisten", "deny-emit", "deny-emit-to",
                                           "deny-listen", "deny-unlisten"}));
  EXPECT_EQ(catalogue().entry("core:window")->default_set->members.back(),
            "allow-internal-toggle-maximize");
  EXPECT_EQ(catalogue().entry("core:path")->default_set->members.front(),
            "allow-resolve-directory");
}

TEST(ConfigCatalogue, CoreDefaultExpandsToNinetyTwoCommandsOnce) {
  std::vector<std::string> whole;
  std::vector<std::string> plugins_seen;
  bool denied = false;
  auto r = catalogue().expand("core:default", "core",
                              [&](std::string_view entry, const AclPermission& p) {
                                if (plugins_seen.empty() || plugins_seen.back() != entry)
                                  plugins_seen.push_back(std::string(entry));
                                for (const auto& c : p.allow)
                                  whole.push_back(std::string(entry) + "|" + c);
                                denied = denied || !p.deny.empty();
                              });
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(whole.size(), 92u);
  EXPECT_EQ(std::set<std::string>(whole.begin(), whole.end()).size(), 92u)
      << "a command reached twice";
  EXPECT_FALSE(denied);
  EXPECT_EQ(plugins_seen, (std::vector<std::string>{"core:path", "core:event", "core:window",
                                                    "core:webview", "core:app", "core:image",
                                                    "core:resources", "core:menu", "core:tray"}));
  std::vector<std::string> one_by_one;
  for (const char* p :
       {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"}) {
    auto rr = catalogue().expand(std::string("core:") + p + ":default", "core",
                                 [&](std::string_view entry, const AclPermission& perm) {
                                   for (const auto& c : perm.allow)
                                     one_by_one.push_back(std::string(entry) + "|" + c);
                                 });
    ASSERT_TRUE(rr.has_value());
  }
  EXPECT_EQ(one_by_one, whole);
}

TEST(ConfigCatalogue, BrokenReferencesAreErrors) {
  auto none = [](std::string_view, const AclPermission&) {};
  for (const char* ref : {"core:nope:default", "core:window:allow-fly", "allow-missing",
                          "__app-acl__:default", "core:app:deny-nothing"})
    EXPECT_FALSE(catalogue().expand(ref, "__app-acl__", none).has_value()) << ref;

  AclCapability cap = make_capability();
  cap.permissions.push_back("core:window:allow-teleport");
  EXPECT_FALSE(AclAuthority::build(make_catalogue(), cap).has_value());
  cap = make_capability();
  cap.remote.push_back("https://(");
  EXPECT_FALSE(AclAuthority::build(make_catalogue(), cap).has_value());
}

// ---- Authority ------------------------------------------------------------------------------

TEST(ConfigAuthority, OneHundredTwelveKeysWithFourGrantsEach) {
  const AclAuthority& a = authority();
  EXPECT_TRUE(a.denied.empty());
  EXPECT_TRUE(a.scopes.empty());
  EXPECT_TRUE(a.has_own_permissions);
  ASSERT_EQ(a.allowed.size(), 112u);

  const std::vector<std::string> remotes = {"https://" + s(settings::kAppHost),
                                            "https://" + s(settings::kSiblingHost),
                                            "https://*." + s(settings::kMakerDomain)};
  const std::vector<std::string> windows = {"main", "talvo-battle-*", "private-*"};
  size_t grants = 0, window_patterns = 0, remote_patterns = 0;
  std::map<std::string, size_t> per_plugin;
  std::vector<std::string> own;
  for (const auto& [key, list] : a.allowed) {
    ASSERT_EQ(list.size(), 4u) << key;
    EXPECT_TRUE(std::holds_alternative<AclLocal>(list[0].context)) << key;
    for (size_t g = 0; g < 4; ++g) {
      const AclGrant& grant = list[g];
      if (g > 0) {
        ASSERT_TRUE(std::holds_alternative<AclRemote>(grant.context)) << key;
        EXPECT_EQ(std::get<AclRemote>(grant.context).pattern.source(), remotes[g - 1]);
        ++remote_patterns;
      }
      std::vector<std::string> srcs;
      for (const auto& w : grant.windows)
        srcs.push_back(w.source());
      EXPECT_EQ(srcs, windows) << key;
      EXPECT_TRUE(grant.webviews.empty());
      EXPECT_FALSE(grant.scope.has_value());
      window_patterns += grant.windows.size();
      ++grants;
    }
    if (key.starts_with("plugin:"))
      ++per_plugin[key.substr(7, key.find('|') - 7)];
    else
      own.push_back(key);
  }
  EXPECT_EQ(grants, 448u);
  EXPECT_EQ(window_patterns, 1344u);
  EXPECT_EQ(remote_patterns, 336u);
  EXPECT_EQ(std::vector<std::string>(own_commands().begin(), own_commands().end()), own);
  EXPECT_EQ(per_plugin, (std::map<std::string, size_t>{{"app", 8},
                                                       {"event", 4},
                                                       {"image", 5},
                                                       {"menu", 22},
                                                       {"path", 8},
                                                       {"resources", 1},
                                                       {"tray", 12},
                                                       {"webview", 4},
                                                       {"window", 28}}));
  // Byte order: "pexa_" < "plugin:" < "talvo_" < "tts_".
  EXPECT_EQ(a.allowed.begin()->first, "pexa_devtools");
  EXPECT_EQ(a.allowed.rbegin()->first, "tts_stop");
}

TEST(ConfigAuthority, WhichCoreCommandsHaveKeys) {
  const char* granted[] = {
      "plugin:resources|close",
      "plugin:menu|set_icon",
      "plugin:tray|set_icon",
      "plugin:image|new",
      "plugin:menu|new",
      "plugin:tray|new",
      "plugin:menu|is_enabled",
      "plugin:window|is_enabled",
      "plugin:menu|set_enabled",
      "plugin:tray|set_title",
      "plugin:window|title",
      "plugin:window|internal_toggle_maximize",
      "plugin:app|version",
      "plugin:app|name",
      "plugin:app|shell_version",
      "plugin:app|identifier",
      "plugin:app|bundle_type",
      "plugin:webview|internal_toggle_devtools",
      "plugin:event|listen",
      "plugin:event|emit_to",
      "plugin:path|resolve_directory",
      "plugin:window|scene_identifier",
      "plugin:app|supports_multiple_windows",
      "plugin:tray|set_show_menu_on_left_click",
      "plugin:menu|set_as_help_menu_for_nsapp",
  };
  const char* absent[] = {
      "plugin:window|close",
      "plugin:window|set_icon",
      "plugin:window|set_enabled",
      "plugin:window|set_title",
      "plugin:window|toggle_maximize",
      "plugin:window|maximize",
      "plugin:window|minimize",
      "plugin:window|set_size",
      "plugin:window|show",
      "plugin:window|hide",
      "plugin:window|set_focus",
      "plugin:app|app_hide",
      "plugin:app|app_show",
      "plugin:app|default_window_icon",
      "plugin:app|set_app_theme",
      "plugin:app|set_dock_visibility",
      "plugin:app|remove_data_store",
      "plugin:webview|print",
      "plugin:webview|clear_all_browsing_data",
      "plugin:webview|create_webview_window",
      "plugin:core|close",
      "plugin:resources|new",
      "plugin:window|",
      "plugin:|close",
      "close",
      "allow-talvo-window-ctl",
      "deny-talvo-window-ctl",
      "plugin:window|inner_size ",
  };
  for (const char* k : granted)
    EXPECT_TRUE(authority().allowed.contains(k)) << k;
  for (const char* k : absent)
    EXPECT_FALSE(authority().allowed.contains(k)) << k;
  // Every deny id exists, and none is granted.
  for (auto c : own_commands())
    EXPECT_NE(catalogue().permission("__app-acl__", deny_id(c)), nullptr) << c;
}

TEST(ConfigAuthority, CapabilityListsTheAllowIdOfEveryOwnCommand) {
  const AclCapability cap = make_capability();
  for (auto c : own_commands())
    EXPECT_NE(std::find(cap.permissions.begin(), cap.permissions.end(), allow_id(c)),
              cap.permissions.end())
        << c;
  for (const auto& p : cap.permissions)
    EXPECT_FALSE(p.starts_with("deny-")) << p;
}

// ---- The check ------------------------------------------------------------------------------

shell::Origin remote(std::string url) {
  return {false, std::move(url)};
}
shell::Origin local() {
  return {true, std::string(shell::kAppOrigin) + "/index.html"};
}
const std::string kApp = "https://" + s(settings::kAppHost);
const std::string kSibling = "https://" + s(settings::kSiblingHost);
const std::string kMaker = s(settings::kMakerDomain);

TEST(ConfigCheck, MainWindowOnPanelAndStubPagePassesEveryKey) {
  for (const auto& [key, grants] : authority().allowed) {
    EXPECT_TRUE(authority().admits(key, "main", "main", remote(s(settings::kPanelUrl)))) << key;
    EXPECT_TRUE(authority().admits(key, "main", "main", local())) << key;
    EXPECT_FALSE(
        authority().admits(key, "talvo-game", "talvo-game", remote(s(settings::kPanelUrl))))
        << key;
    EXPECT_FALSE(authority().admits(key, "talvo-game", "talvo-game", local())) << key;
  }
}

TEST(ConfigCheck, Table) {
  struct Row {
    std::string key, window, webview;
    shell::Origin origin;
    bool pass;
  };
  const std::string panel(settings::kPanelUrl);
  const Row rows[] = {
      // window labels
      {"talvo_window_ctl", "main", "main", remote(panel), true},
      {"plugin:event|listen", "talvo-game", "talvo-game", remote(panel), false},
      {"talvo_window_ctl", "Main", "Main", remote(panel), false},
      {"talvo_window_ctl", "main2", "main2", remote(panel), false},
      {"talvo_window_ctl", " main", " main", remote(panel), false},
      {"talvo_window_ctl", "", "", remote(panel), false},
      {"talvo_window_ctl", "talvo-battle-", "talvo-battle-", remote(panel), true},
      {"talvo_window_ctl", "talvo-battle-7", "x", remote(panel), true},
      {"talvo_window_ctl", "talvo-battle", "talvo-battle", remote(panel), false},
      {"talvo_window_ctl", "Talvo-battle-1", "Talvo-battle-1", remote(panel), false},
      {"talvo_window_ctl", "private-x", "private-x", remote(panel), true},
      {"talvo_window_ctl", "private", "private", remote(panel), false},
      {"talvo_window_ctl", "xprivate-1", "xprivate-1", remote(panel), false},
      // the grant goes by window label alone: a webview labelled "main" does not help
      {"talvo_window_ctl", "talvo-game", "main", remote(panel), false},
      // page addresses
      {"talvo_update_begin", "main", "main",
       remote("http://" + s(settings::kAppHost) + "/app/orvanel"), false},
      {"talvo_update_begin", "main", "main", remote(kApp + ":444/app/orvanel"), false},
      {"talvo_update_begin", "main", "main", remote(kApp + ":443/app/orvanel"), true},
      {"talvo_update_begin", "main", "main", remote(kApp), true},
      {"talvo_update_begin", "main", "main", remote(kApp + "/x?y=1#z"), true},
      {"talvo_update_begin", "main", "main", remote(kSibling + "/anything"), true},
      {"talvo_update_begin", "main", "main", remote("https://" + kMaker + "/"), false},
      {"talvo_update_begin", "main", "main", remote("https://a.b." + kMaker + "/deep"), true},
      {"talvo_update_begin", "main", "main", remote("https://shop." + kMaker + ":8443/"), false},
      {"talvo_update_begin", "main", "main", remote("https://evil-" + kMaker + "/"), false},
      {"talvo_update_begin", "main", "main", remote("https://" + kMaker + ".other.example/"),
       false},
      {"talvo_update_begin", "main", "main", remote(kApp + ".other.example/"), false},
      {"talvo_update_begin", "main", "main", remote(kApp + "@other.example/"), false},
      {"talvo_update_begin", "main", "main", remote("wss://" + s(settings::kAppHost) + "/"), false},
      {"talvo_update_begin", "main", "main", remote("https://other.example/"), false},
      {"talvo_update_begin", "main", "main", remote("not a url"), false},
      {"talvo_update_begin", "main", "main", remote(""), false},
      // a network page never passes as local, nor an embedded page as remote
      {"talvo_update_begin", "main", "main", remote(std::string(shell::kAppOrigin) + "/index.html"),
       false},
      // keys
      {"plugin:window|set_size", "main", "main", remote(panel), false},
      {"plugin:webview|print", "main", "main", local(), false},
      {"Talvo_window_ctl", "main", "main", remote(panel), false},
      {"talvo_window_ctl ", "main", "main", remote(panel), false},
      {"plugin:Window|inner_size", "main", "main", remote(panel), false},
      {"plugin:window|inner_size", "main", "main", remote(panel), true},
      {"pexa_devtools", "main", "main", remote(panel), true},
      // local pages are checked for application commands too
      {"talvo_app_ready", "talvo-game", "talvo-game", local(), false},
      // the shell's channel-data command is never refused
      {std::string(shell::kChannelDataCommand), "talvo-game", "x", remote("https://other.example/"),
       true},
  };
  for (const Row& r : rows) {
    const std::string what =
        r.key + " / " + r.window + " / " + (r.origin.local ? "local " : "") + r.origin.url;
    EXPECT_EQ(authority().admits(r.key, r.window, r.webview, r.origin), r.pass) << what;
    EXPECT_EQ(authority().resolve(r.key, r.window, r.webview, r.origin).has_value(), r.pass)
        << what;
  }
}

TEST(ConfigCheck, ResolveGivesTheMatchingGrantsInTableOrder) {
  auto sources = [](const std::optional<std::vector<const AclGrant*>>& r) {
    std::vector<std::string> out;
    for (const AclGrant* g : *r)
      out.push_back(std::holds_alternative<AclLocal>(g->context)
                        ? "local"
                        : std::get<AclRemote>(g->context).pattern.source());
    return out;
  };
  const std::string wild = "https://*." + kMaker;
  auto panel =
      authority().resolve("talvo_window_ctl", "main", "main", remote(s(settings::kPanelUrl)));
  ASSERT_TRUE(panel.has_value());
  EXPECT_EQ(sources(panel), (std::vector<std::string>{kApp, wild}));
  auto sib = authority().resolve("tts_speak", "private-1", "private-1", remote(kSibling + "/"));
  ASSERT_TRUE(sib.has_value());
  EXPECT_EQ(sources(sib), (std::vector<std::string>{kSibling, wild}));
  auto loc = authority().resolve("plugin:app|name", "main", "main", local());
  ASSERT_TRUE(loc.has_value());
  EXPECT_EQ(sources(loc), (std::vector<std::string>{"local"}));
  // Locality is the shell's verdict on the page, whatever its address looks like: a remote
  // grant never covers a local page.
  auto loc_https = authority().resolve("plugin:app|name", "main", "main",
                                       shell::Origin{true, kApp + "/index.html"});
  ASSERT_TRUE(loc_https.has_value());
  EXPECT_EQ(sources(loc_https), (std::vector<std::string>{"local"}));
  auto chan = authority().resolve(shell::kChannelDataCommand, "x", "x", local());
  ASSERT_TRUE(chan.has_value());
  EXPECT_TRUE(chan->empty());
  EXPECT_EQ(acl_refusal_text("plugin:window|set_size"),
            "Command plugin:window|set_size not allowed by ACL");
}

TEST(ConfigCheck, LabelPatterns) {
  struct Row {
    const char* pattern;
    const char* label;
    bool match;
  };
  const Row rows[] = {
      {"main", "main", true},    {"main", "mai", false},
      {"main", "mainn", false},  {"*", "", true},
      {"*", "anything", true},   {"a*", "a", true},
      {"*a", "ba", true},        {"*a", "ab", false},
      {"a*a", "a", false},       {"a*a", "aa", true},
      {"a*b*c", "abc", true},    {"a*b*c", "aXbYc", true},
      {"a*b*c", "acb", false},   {"a*b*c", "abcbc", true},
      {"**", "", true},          {"a*bc*bc", "abcbc", true},
      {"a*bc*bc", "abc", false}, {"x?", "xy", false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(LabelPattern::compile(r.pattern).matches(r.label), r.match)
        << r.pattern << " ~ " << r.label;
}

} // namespace
} // namespace talvo::config
