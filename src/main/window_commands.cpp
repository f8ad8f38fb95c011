#include "src/main/window_commands.hpp"

#include "platform/process/process.hpp"
#include "platform/url/url.hpp"
#include "src/main/init_script.hpp"
#include "src/main/startup.hpp"

#include <algorithm>

namespace talvo {
namespace {

enum class CheckError { NoPanelAddress, BadAddress, ForeignHost };

// The requested address, parsed, when it is https on the panel host.
std::expected<url::Url, CheckError> check_panel_address(const std::string& requested) {
  auto panel = url::parse(PANEL_URL);
  if (!panel || !panel->host()) return std::unexpected(CheckError::NoPanelAddress);
  auto parsed = url::parse(requested);
  if (!parsed) return std::unexpected(CheckError::BadAddress);
  auto host = parsed->host();
  if (parsed->scheme() != "https" || !host || *host != *panel->host())
    return std::unexpected(CheckError::ForeignHost);
  return *parsed;
}

} // namespace

double clamp_size(std::optional<double> value, double fallback, double low, double high) {
  double v = value.value_or(fallback);
  if (!(v >= low)) v = low; // NaN takes the lower bound too
  return std::min(v, high);
}

std::string window_label(const std::optional<std::string>& label) {
  std::string out;
  if (label) {
    for (char c : *label) {
      if (out.size() == 48) break;
      bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
      if (keep) out += c;
    }
  }
  return out.empty() ? "talvo-game" : out;
}

std::string default_window_title(const std::optional<std::string>& title) {
  return title ? *title : "تالوو";
}

shell::Result<shell::Json> talvo_window_ctl(const shell::WindowHandle& window,
                                            const std::string& op, std::optional<double> width,
                                            std::optional<double> height) {
  auto done = [](shell::Result<void> r) -> shell::Result<shell::Json> {
    if (!r) return std::unexpected(r.error());
    return nullptr;
  };
  if (op == "size") {
    double w = clamp_size(width, 1280, 320, 7680);
    double h = clamp_size(height, 800, 240, 4320);
    (void)window.set_fullscreen(false);
    (void)window.unmaximize();
    if (auto r = window.set_inner_size(w, h); !r) return std::unexpected(r.error());
    (void)window.center();
    return nullptr;
  }
  if (op == "close") return done(window.close());
  if (op == "front") {
    (void)window.show();
    return done(window.set_focus());
  }
  if (op == "framed") return done(window.set_decorations(true));
  if (op == "frameless") return done(window.set_decorations(false));
  if (op == "maximize") return done(window.maximize());
  if (op == "fullscreen") return done(window.set_fullscreen(true));
  return std::unexpected(std::string("talvo_window_ctl: unknown op"));
}

shell::Result<shell::Json> talvo_open_window(const shell::AppHandle& app, const std::string& url,
                                             std::optional<double> width,
                                             std::optional<double> height,
                                             std::optional<std::string> label,
                                             std::optional<std::string> title) {
  auto address = check_panel_address(url);
  if (!address) {
    switch (address.error()) {
    case CheckError::NoPanelAddress:
      return std::unexpected(std::string("talvo_open_window: no panel address"));
    case CheckError::BadAddress:
      return std::unexpected(std::string("talvo_open_window: bad address"));
    case CheckError::ForeignHost:
      return std::unexpected(std::string("talvo_open_window: foreign host refused"));
    }
  }
  std::string name = window_label(label);
  if (auto existing = app.get_window(name)) {
    (void)existing->show();
    (void)existing->set_focus();
    return nullptr;
  }
  shell::WindowConfig cfg;
  cfg.label = name;
  cfg.target = shell::WindowConfig::Target::Remote;
  cfg.url = address->href();
  cfg.title = default_window_title(title);
  cfg.inner_size = {clamp_size(width, 1280, 480, 7680), clamp_size(height, 800, 360, 4320)};
  cfg.init_script = app::window_init_script(PANEL_URL);
  auto built = app.build_window(std::move(cfg));
  if (!built) return std::unexpected(built.error());
  (void)built->set_focus();
  return nullptr;
}

shell::Result<shell::Json> talvo_open_app_window(const std::string& url) {
  auto address = check_panel_address(url);
  if (!address) {
    switch (address.error()) {
    case CheckError::NoPanelAddress:
      return std::unexpected(std::string("talvo_open_app_window: no panel address"));
    case CheckError::BadAddress:
      return std::unexpected(std::string("bad address"));
    case CheckError::ForeignHost:
      return std::unexpected(std::string("foreign host refused"));
    }
  }
  auto exe = process::current_exe();
  if (!exe) return std::unexpected(exe.error());
  process::Command cmd{*exe, {address->href()}};
  auto child = process::spawn_detached(cmd);
  if (!child) return std::unexpected(child.error());
  return nullptr;
}

} // namespace talvo
