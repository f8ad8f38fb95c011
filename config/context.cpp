/*
 * Assembles the record that the window shell runs with from compiled-in constants, generated page
 * and icon bytes, and the permission tables. The asset table comes in as a parameter, so
 * generated_context does not call embedded_assets itself. make_authority yields either a shared,
 * immutable authority or an error text, and that error ends the assembly.
 */
#include "config/context.hpp"

#include "config/acl_declarations.hpp"
#include "config/app_config.hpp"

namespace talvo::config {
namespace detail {
// Generated at build time by talvo-embed and talvo-ico16.
extern constinit const std::string_view kIndexHtmlBrotli;
extern constinit const std::array<std::uint8_t, 1024> kDefaultWindowIcon;
} // namespace detail

AssetTable embedded_assets() {
  AssetTable t;
  t.emplace("/index.html", shell::Asset{detail::kIndexHtmlBrotli, "text/html"});
  return t;
}

std::span<const std::uint8_t, 1024> default_window_icon() {
  // A view of static storage, so it stays valid for the whole run; 16 * 16 pixels at 4 bytes each
  // give the 1024.
  return detail::kDefaultWindowIcon;
}

std::expected<std::shared_ptr<const AclAuthority>, std::string> make_authority() {
  auto auth = AclAuthority::build(make_catalogue(), make_capability());
  if (!auth) return std::unexpected(auth.error());
  return std::make_shared<const AclAuthority>(std::move(*auth));
}

std::expected<shell::Context, std::string> generated_context(AssetTable assets) {
  shell::Context ctx;
  ctx.product_name = std::string(kProductName);
  ctx.version = std::string(kVersion);
  ctx.identifier = std::string(kIdentifier);
  ctx.shell_version = std::string(kShellVersion);
  (void)package_info(); // parse the version now, on the context thread

  auto auth = make_authority();
  if (!auth) return std::unexpected("permission tables: " + auth.error());

  ctx.icon_rgba = default_window_icon();
  ctx.icon_width = kDefaultIconSize;
  ctx.icon_height = kDefaultIconSize;
  ctx.assets = std::move(assets);
  ctx.global_api = kGlobalPageApi;
  // The closure takes over the shared pointer, which keeps the tables alive after this function
  // has returned.
  ctx.check = [authority = std::move(*auth)](std::string_view key, std::string_view window_label,
                                             std::string_view webview_label,
                                             const shell::Origin& origin) {
    return authority->admits(key, window_label, webview_label, origin);
  };
  return ctx;
}

} // namespace talvo::config
