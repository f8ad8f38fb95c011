// The application context: the compiled-in configuration, the embedded stub page, the default
// window icon and the command check over the resolved permission tables, assembled into the
// record that the window shell runs with.
#pragma once

#include "config/acl.hpp"
#include "platform/shell/shell.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace talvo::config {

using AssetTable = decltype(shell::Context::assets);

// The embedded asset table: exactly "/index.html", the stub page as one Brotli meta-block
// (window 2^22), "text/html". The bytes are constants of the program.
AssetTable embedded_assets();

// The default window icon: 16 x 16, RGBA with straight alpha, rows top to bottom; the same
// pixels as the 16-pixel image of desktop-icons/icon.ico.
inline constexpr int kDefaultIconSize = 16;
std::span<const std::uint8_t, 1024> default_window_icon();

// The permission catalogue and the resolved authority, built afresh from the declarations.
// Errors: only a broken declaration (a reference to nothing, a pattern that fails to compile).
std::expected<std::shared_ptr<const AclAuthority>, std::string> make_authority();

// Builds the context once at start-up, from the asset table that the start-up passes in.
// Its check admits a command exactly when the authority resolves it.
// Errors: those of make_authority(); start-up then ends with its context failure.
std::expected<shell::Context, std::string> generated_context(AssetTable assets);

} // namespace talvo::config
