/*
 * Builds the context from the embedded assets once, then checks its identity, icon and asset
 * table, and puts sample calls to its permission check.
 */
#include "config/app_config.hpp"
#include "config/context.hpp"

#include <gtest/gtest.h>
#include <talvo/settings.hpp>

namespace talvo::config {
namespace {

TEST(ConfigContext, CarriesIdentityIconAssetsAndTheCheck) {
  auto ctx = generated_context(embedded_assets());
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  EXPECT_EQ(ctx->product_name, "Talvo-orvanel");
  EXPECT_EQ(ctx->version, "1.0.0");
  EXPECT_EQ(ctx->identifier, settings::kIdentifier);
  EXPECT_FALSE(ctx->shell_version.empty());
  EXPECT_EQ(ctx->icon_width, 16);
  EXPECT_EQ(ctx->icon_height, 16);
  // Equal pointers show that the context refers to the same icon bytes instead of a copy; the 1024
  // below is 16 x 16 pixels of four bytes.
  EXPECT_EQ(ctx->icon_rgba.data(), default_window_icon().data());
  EXPECT_EQ(ctx->icon_rgba.size(), 1024u);
  ASSERT_EQ(ctx->assets.size(), 1u);
  EXPECT_EQ(ctx->assets.begin()->first, "/index.html");
  EXPECT_TRUE(ctx->global_api);
  ASSERT_TRUE(static_cast<bool>(ctx->check));

  const shell::Origin panel{false, std::string(settings::kPanelUrl)};
  EXPECT_TRUE(ctx->check("talvo_window_ctl", "main", "main", panel));
  EXPECT_TRUE(ctx->check("plugin:event|listen", "talvo-battle-2", "talvo-battle-2", panel));
  // Refused because of the label: the line above passes the same command for "talvo-battle-2".
  EXPECT_FALSE(ctx->check("plugin:event|listen", "talvo-game", "talvo-game", panel));
  EXPECT_FALSE(ctx->check("plugin:window|set_size", "main", "main", panel));
  EXPECT_TRUE(ctx->check(shell::kChannelDataCommand, "talvo-game", "talvo-game", panel));
}

} // namespace
} // namespace talvo::config
