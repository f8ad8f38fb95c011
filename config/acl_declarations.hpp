// The declarations the permission tables are built from: the application's own commands, one
// declaration per core plugin of the window shell, and the one capability. make_catalogue()
// and make_capability() expand them; AclAuthority::build resolves the capability.
#pragma once

#include "config/acl.hpp"

#include <span>
#include <string>
#include <string_view>

namespace talvo::config {

// A core plugin: its default set's commands in the set's order, then the commands that the
// default set leaves out. Each command gets an allow- and a deny- permission.
struct PluginDeclaration {
  std::string_view name;
  std::span<const std::string_view> default_commands;
  std::span<const std::string_view> other_commands;
};

// The application's own command names, in byte order.
std::span<const std::string_view> own_commands();
// The nine core plugins, in the order that the "core" default set gathers them.
std::span<const PluginDeclaration> core_plugins();

// "allow-" / "deny-" + the command with every underscore turned into a hyphen.
std::string allow_id(std::string_view command);
std::string deny_id(std::string_view command);

// The eleven entries: "__app-acl__", "core" and one "core:<plugin>" entry per plugin.
AclCatalogue make_catalogue();
// Windows "main", "talvo-battle-*", "private-*"; local pages and the three remote patterns
// built from the application host, the sibling host and the maker's domain.
AclCapability make_capability();

} // namespace talvo::config
