#include "config/acl.hpp"

namespace talvo::config {

// ---- Catalogue ----------------------------------------------------------------------------

const AclManifest* AclCatalogue::entry(std::string_view key) const {
  auto it = entries.find(key);
  return it == entries.end() ? nullptr : &it->second;
}

const AclPermission* AclCatalogue::permission(std::string_view key, std::string_view id) const {
  const AclManifest* m = entry(key);
  if (!m) return nullptr;
  auto it = m->permissions.find(id);
  return it == m->permissions.end() ? nullptr : &it->second;
}

namespace {

constexpr int kMaxSetDepth = 8; // core:default -> core:window:default -> allow-... is 2

std::expected<void, std::string>
expand_at(const AclCatalogue& cat, std::string_view reference, std::string_view home, int depth,
          const std::function<void(std::string_view, const AclPermission&)>& visit) {
  if (depth > kMaxSetDepth)
    return std::unexpected("permission sets nested too deep at " + std::string(reference));
  // Ids hold no colon, so a qualified reference splits at its last one.
  std::string_view key = home, id = reference;
  if (auto colon = reference.rfind(':'); colon != std::string_view::npos) {
    key = reference.substr(0, colon);
    id = reference.substr(colon + 1);
  }
  auto entry_it = cat.entries.find(key);
  if (entry_it == cat.entries.end())
    return std::unexpected("no permission entry " + std::string(key) + " for " +
                           std::string(reference));
  const AclManifest& m = entry_it->second;
  if (id == "default") {
    if (!m.default_set) return std::unexpected("entry " + std::string(key) + " has no default set");
    for (const auto& member : m.default_set->members)
      if (auto r = expand_at(cat, member, entry_it->first, depth + 1, visit); !r) return r;
    return {};
  }
  auto p = m.permissions.find(id);
  if (p == m.permissions.end())
    return std::unexpected("no permission " + std::string(id) + " in " + std::string(key));
  visit(entry_it->first, p->second);
  return {};
}

// The command key of an expanded permission's command: bare for the application's own entry,
// "plugin:<name>|<command>" for a core plugin entry "core:<name>".
std::optional<std::string> command_key(std::string_view entry_key, std::string_view command) {
  if (entry_key == kAppAclKey) return std::string(command);
  constexpr std::string_view kCore = "core:";
  if (!entry_key.starts_with(kCore) || entry_key.size() == kCore.size()) return std::nullopt;
  std::string key = "plugin:";
  key += entry_key.substr(kCore.size());
  key += '|';
  key += command;
  return key;
}

} // namespace

std::expected<void, std::string> AclCatalogue::expand(
    std::string_view reference, std::string_view home,
    const std::function<void(std::string_view, const AclPermission&)>& visit) const {
  return expand_at(*this, reference, home, 0, visit);
}

// ---- Label patterns ------------------------------------------------------------------------

LabelPattern LabelPattern::compile(std::string_view source) {
  LabelPattern p;
  p.source_ = std::string(source);
  size_t start = 0;
  while (true) {
    size_t star = source.find('*', start);
    p.parts_.emplace_back(source.substr(
        start, star == std::string_view::npos ? std::string_view::npos : star - start));
    if (star == std::string_view::npos) break;
    p.star_ = true;
    start = star + 1;
  }
  return p;
}

bool LabelPattern::matches(std::string_view label) const {
  if (!star_) return label == parts_.front();
  // parts_ holds n+1 runs for n stars: the first anchors the start, the last the end, and the
  // ones between are found left to right, each as early as possible.
  const std::string& first = parts_.front();
  const std::string& last = parts_.back();
  if (label.size() < first.size() + last.size()) return false;
  if (!label.starts_with(first) || !label.ends_with(last)) return false;
  std::string_view middle = label.substr(first.size(), label.size() - first.size() - last.size());
  for (size_t i = 1; i + 1 < parts_.size(); ++i) {
    size_t at = middle.find(parts_[i]);
    if (at == std::string_view::npos) return false;
    middle.remove_prefix(at + parts_[i].size());
  }
  return true;
}

// ---- Authority -----------------------------------------------------------------------------

std::expected<AclAuthority, std::string> AclAuthority::build(AclCatalogue catalogue,
                                                             const AclCapability& capability) {
  AclAuthority auth;
  auth.catalogue = std::move(catalogue);
  auth.has_own_permissions = auth.catalogue.entry(kAppAclKey) != nullptr;

  // Gather the commands first, so that every key gets its grants once and in byte order.
  std::map<std::string, bool, std::less<>> allow_keys, deny_keys;
  std::string bad_entry;
  for (const auto& ref : capability.permissions) {
    auto r =
        auth.catalogue.expand(ref, kAppAclKey, [&](std::string_view entry, const AclPermission& p) {
          for (const auto& c : p.allow) {
            if (auto k = command_key(entry, c))
              allow_keys.emplace(*k, true);
            else
              bad_entry = entry;
          }
          for (const auto& c : p.deny) {
            if (auto k = command_key(entry, c))
              deny_keys.emplace(*k, true);
            else
              bad_entry = entry;
          }
        });
    if (!r) return std::unexpected(r.error());
    if (!bad_entry.empty())
      return std::unexpected("permission entry " + bad_entry + " names no plugin");
  }

  auto grants = [&]() -> std::expected<std::vector<AclGrant>, std::string> {
    std::vector<AclGrant> out;
    out.reserve((capability.local ? 1 : 0) + capability.remote.size());
    auto with_labels = [&](AclContext ctx) {
      AclGrant g{std::move(ctx), {}, {}, std::nullopt};
      for (const auto& w : capability.windows)
        g.windows.push_back(LabelPattern::compile(w));
      for (const auto& w : capability.webviews)
        g.webviews.push_back(LabelPattern::compile(w));
      out.push_back(std::move(g));
    };
    if (capability.local) with_labels(AclLocal{});
    for (const auto& src : capability.remote) {
      auto pattern = url::UrlPattern::compile(src);
      if (!pattern) return std::unexpected("remote pattern " + src + ": " + pattern.error());
      with_labels(AclRemote{std::move(*pattern)});
    }
    return out;
  };
  for (auto* table : {&allow_keys, &deny_keys}) {
    AclCommandTable& target = table == &allow_keys ? auth.allowed : auth.denied;
    for (const auto& [key, unused] : *table) {
      auto g = grants();
      if (!g) return std::unexpected(g.error());
      target.emplace(key, std::move(*g));
    }
  }
  return auth;
}

template <class Visit>
bool AclAuthority::visit_matches(std::string_view key, std::string_view window_label,
                                 std::string_view webview_label, const shell::Origin& origin,
                                 Visit&& visit) const {
  // The shell's channel-data command only carries back what an admitted command sends.
  if (key == shell::kChannelDataCommand) return true;
  // Local pages may skip the check for application commands only when the application
  // declares no permissions of its own; this one does.
  if (!has_own_permissions && origin.local && !key.starts_with("plugin:")) return true;
  if (denied.find(key) != denied.end()) return false;
  auto it = allowed.find(key);
  if (it == allowed.end()) return false;
  bool any = false;
  // The page's address is parsed at most once per check, and only if a remote grant needs it;
  // an address that does not parse matches no remote grant.
  std::optional<std::optional<url::Url>> address;
  for (const AclGrant& g : it->second) {
    bool label = false;
    for (const auto& p : g.webviews)
      label = label || p.matches(webview_label);
    for (const auto& p : g.windows)
      label = label || p.matches(window_label);
    if (!label) continue;
    bool page = false;
    if (std::holds_alternative<AclLocal>(g.context)) {
      page = origin.local;
    } else if (!origin.local) {
      if (!address) address = url::parse(origin.url);
      page = *address && std::get<AclRemote>(g.context).pattern.test(**address);
    }
    if (!page) continue;
    any = true;
    if (!visit(g)) break;
  }
  return any;
}

std::optional<std::vector<const AclGrant*>>
AclAuthority::resolve(std::string_view key, std::string_view window_label,
                      std::string_view webview_label, const shell::Origin& origin) const {
  std::vector<const AclGrant*> found;
  bool pass = visit_matches(key, window_label, webview_label, origin, [&](const AclGrant& g) {
    found.push_back(&g);
    return true;
  });
  if (!pass) return std::nullopt;
  return found;
}

bool AclAuthority::admits(std::string_view key, std::string_view window_label,
                          std::string_view webview_label, const shell::Origin& origin) const {
  return visit_matches(key, window_label, webview_label, origin,
                       [](const AclGrant&) { return false; });
}

std::string acl_refusal_text(std::string_view key) {
  std::string s = "Command ";
  s += key;
  s += " not allowed by ACL";
  return s;
}

} // namespace talvo::config
