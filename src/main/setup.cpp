/*
 * Opens the main window. The address that the sign-in handoff returns decides what loads first, a
 * remote page or the embedded index.html, while the plain start address goes to the init script,
 * the offline page and the sign-out watch. The last two hook onto a window, so they come after it
 * is built.
 */
#include "src/main/setup.hpp"

#include "config/app_config.hpp"
#include "platform/url/url.hpp"
#include "src/main/boot_language.hpp"
#include "src/main/init_script.hpp"
#include "src/main/offline_page.hpp"
#include "src/main/startup.hpp"
#include "src/main/update.hpp"
#include "src/signin/handoff.hpp"
#include "src/signin/watcher.hpp"

#include <cstdio>
#include <cstdlib>

namespace talvo {
namespace {

[[noreturn]] void stop(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::exit(101);
}

bool begins_with_http(const std::string& s) {
  return s.size() >= 4 && s.compare(0, 4, "http") == 0;
}

} // namespace

shell::Result<void> setup(const shell::AppHandle& app, const SetupState& state) {
  // Managed before the window is built, so the slot is there before its page can call for it.
  app.manage(std::make_shared<update::UpdateSlot>());

  std::string opening = signin::startup_handoff(state.start_address);

  shell::WindowConfig cfg;
  cfg.label = "main";
  if (begins_with_http(opening)) {
    auto parsed = url::parse(opening);
    if (!parsed) stop("invalid start address");
    cfg.target = shell::WindowConfig::Target::Remote;
    cfg.url = parsed->href();
  } else {
    cfg.target = shell::WindowConfig::Target::Embedded;
    cfg.url = "index.html";
  }

  std::string lang = boot_language(config::kPublisher, config::kIdentifier, config::kProductName);
  cfg.init_script = app::main_init_script(state.start_address, lang);
  cfg.title = state.title;
  cfg.inner_size = {1280, 800};
  cfg.min_inner_size = {480, 360};
  cfg.maximized = true;
  cfg.visible = true;

  auto main_window = app.build_window(std::move(cfg));
  if (!main_window) return std::unexpected(main_window.error());

  // Tests the start address, not the opening one, because that is the address the offline page
  // retries.
  if (begins_with_http(state.start_address)) {
    (void)app::install_error_page(*main_window, display_name(), state.start_address);
  }

  if (signin::shared_signin_enabled())
    signin::install_signout_watch(*main_window, state.start_address);
  return {};
}

} // namespace talvo
