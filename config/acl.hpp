// The permission catalogue and the resolved command authority: which page may call which
// command, by window label and page origin. Both are built once, with the application context,
// and only read afterwards, so checks from any thread need no lock.
#pragma once

#include "platform/shell/shell.hpp"
#include "platform/url/url_pattern.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talvo::config {

// ---- Catalogue ----------------------------------------------------------------------------

struct AclPermission {
  std::string id;
  std::vector<std::string> allow; // commands granted
  std::vector<std::string> deny;  // commands refused
};

struct AclSet {
  std::string id;                   // "default" for every set here
  std::vector<std::string> members; // bare ids of the set's entry, or "entry:id", order kept
};

struct AclManifest {
  std::optional<AclSet> default_set;
  std::map<std::string, AclPermission, std::less<>> permissions; // by id, byte order
};

// The key of the application's own entry; it sorts before every "core" entry.
inline constexpr std::string_view kAppAclKey = "__app-acl__";

struct AclCatalogue {
  std::map<std::string, AclManifest, std::less<>> entries; // by key, byte order

  const AclManifest* entry(std::string_view key) const;
  const AclPermission* permission(std::string_view key, std::string_view id) const;

  // Expands a reference, "entry:id" or a bare id of `home`: "default" stands for the entry's
  // default set (its members expanded in order), any other id for that permission. Calls
  // `visit(entry_key, permission)` for each permission reached, in member order.
  // Errors: a missing entry, a missing id or default set, sets nested beyond any sane depth.
  std::expected<void, std::string>
  expand(std::string_view reference, std::string_view home,
         const std::function<void(std::string_view entry_key, const AclPermission&)>& visit) const;
};

// ---- Authority -----------------------------------------------------------------------------

// A window- or webview-label pattern: "*" is any run of characters (the empty run too), every
// other character stands for itself, and the whole label must match, case-sensitively.
class LabelPattern {
public:
  static LabelPattern compile(std::string_view source);
  bool matches(std::string_view label) const;
  const std::string& source() const { return source_; }

private:
  std::string source_;
  std::vector<std::string> parts_; // the literal runs between the stars
  bool star_ = false;              // at least one "*"
};

// Which pages a grant covers: the shell's own local pages, or network pages whose full address
// matches the pattern.
struct AclLocal {};
struct AclRemote {
  url::UrlPattern pattern; // pattern.source() keeps the constructor string
};
using AclContext = std::variant<AclLocal, AclRemote>;

struct AclGrant {
  AclContext context;
  std::vector<LabelPattern> windows;  // order kept
  std::vector<LabelPattern> webviews; // order kept
  std::optional<std::size_t> scope;   // index into AclAuthority::scopes
};

// Argument limits a command would have to apply. This program declares none.
struct AclScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// Command key -> grants, byte order of the key: a bare name for the application's commands,
// "plugin:" + plugin + "|" + command for the core plugins.
using AclCommandTable = std::map<std::string, std::vector<AclGrant>, std::less<>>;

// The one capability: what it grants, to which windows, on which pages.
struct AclCapability {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = false;
  std::vector<std::string> remote;      // URL pattern constructor strings, in grant order
  std::vector<std::string> permissions; // references; bare ids belong to "__app-acl__"
};

class AclAuthority {
public:
  AclCatalogue catalogue;
  AclCommandTable allowed;
  AclCommandTable denied;
  std::vector<AclScope> scopes;
  bool has_own_permissions = false;

  // Resolves the capability over the catalogue: for every command an expanded permission
  // allows (or denies), one grant per context (local first, then the remote patterns in
  // order), each with its own compiled patterns.
  // Errors: a reference that names nothing; a remote pattern that does not compile.
  static std::expected<AclAuthority, std::string> build(AclCatalogue catalogue,
                                                        const AclCapability& capability);

  // The check for one page command. nullopt: refused (the page gets acl_refusal_text(key)).
  // A value: the command passes, with the grants that matched in table order; the shell's
  // channel-data command passes with none.
  std::optional<std::vector<const AclGrant*>> resolve(std::string_view key,
                                                      std::string_view window_label,
                                                      std::string_view webview_label,
                                                      const shell::Origin& origin) const;
  // The same decision as resolve() without collecting the grants.
  bool admits(std::string_view key, std::string_view window_label, std::string_view webview_label,
              const shell::Origin& origin) const;

private:
  template <class Visit>
  bool visit_matches(std::string_view key, std::string_view window_label,
                     std::string_view webview_label, const shell::Origin& origin,
                     Visit&& visit) const;
};

// The answer to a refused command: "Command " + key + " not allowed by ACL".
std::string acl_refusal_text(std::string_view key);

} // namespace talvo::config
