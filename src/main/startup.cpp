/*
 * Settles the start address, the window title and two WebKit variables; an argument that fails a
 * check gives way to the panel address without an error.
 */
#include "src/main/startup.hpp"

#include "platform/sys/sys.hpp"
#include "platform/url/url.hpp"

namespace talvo {

const std::string& panel_host() {
  static const std::string host = [] {
    auto u = url::parse(PANEL_URL);
    return u && u->host() ? *u->host() : std::string();
  }();
  return host;
}

std::string start_address(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::string(PANEL_URL);
  const std::string& arg = args[1];
  auto parsed = url::parse(arg);
  auto panel = url::parse(PANEL_URL);
  if (!parsed || !panel) return std::string(PANEL_URL);
  auto host = parsed->host();
  // Hosts are compared whole, so a subdomain of the panel host is turned down too.
  if (parsed->scheme() != "https" || !host || *host != panel_host()) return std::string(PANEL_URL);
  return arg;
}

std::string display_name_for(unsigned langid) {
  // The low ten bits hold the primary language: 0x0429 & 0x3ff gives 0x29.
  return (langid & 0x3ff) == 0x29 ? "اورانل" : "Orvanel";
}

std::string display_name() {
  return display_name_for(sys::user_default_ui_language());
}

void set_environment_defaults() {
  for (const char* name : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
    if (!sys::env(name)) sys::set_env(name, "1");
  }
}

} // namespace talvo
