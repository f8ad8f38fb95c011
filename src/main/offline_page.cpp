#include "src/main/offline_page.hpp"

#include "pages/pages.hpp"
#include "src/main/init_script.hpp"

#include <memory>
#include <webkit2/webkit2.h>

namespace talvo::app {
namespace {

constexpr int kStatusOperationCanceled = 14;

// A string literal that can end neither itself nor the script element around it.
std::string script_literal(std::string_view text) {
  std::string lit = js_string_literal(text); // never writes "<" or ">" in its escapes
  std::string out;
  out.reserve(lit.size());
  for (char c : lit) {
    if (c == '<')
      out += "\\u{3c}";
    else if (c == '>')
      out += "\\u{3e}";
    else
      out += c;
  }
  return out;
}

} // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass gives the same result as the four replacements in order "&", "<", ">", "\"".
  for (char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

std::string offline_code_text(int status) {
  return "کدِ خطا · error " + std::to_string(status);
}

std::string fill_offline_page(std::string_view title, int status, std::string_view retry_address) {
  const std::string esc_title = html_escape(title);
  const std::string esc_code = html_escape(offline_code_text(status));
  const std::string retry = script_literal(retry_address);

  // One scan of the template, so that inserted text is never searched for insertion points.
  std::string_view tpl = pages::offline_template();
  std::string out;
  out.reserve(tpl.size() + 2 * esc_title.size() + esc_code.size() + retry.size());
  while (!tpl.empty()) {
    auto open = tpl.find("{{");
    if (open == std::string_view::npos) {
      out += tpl;
      break;
    }
    out += tpl.substr(0, open);
    tpl.remove_prefix(open);
    auto close = tpl.find("}}");
    std::string_view name = close == std::string_view::npos ? "" : tpl.substr(2, close - 2);
    if (name == "title") {
      out += esc_title;
    } else if (name == "code") {
      out += esc_code;
    } else if (name == "retry") {
      out += retry;
    } else {
      out += "{{";
      tpl.remove_prefix(2);
      continue;
    }
    tpl.remove_prefix(close + 2);
  }
  return out;
}

void show_offline_page(WebKitWebView* view, const shell::NavigationCompleted& outcome,
                       const std::string& title, const std::string& retry_address) {
  if (view == nullptr || outcome.success) return;
  // A cancelled navigation, or one replaced by another, leaves the window as it is.
  if (outcome.web_error_status == kStatusOperationCanceled) return;
  const std::string html = fill_offline_page(title, outcome.web_error_status, retry_address);
  // No base address: the page is about:blank, outside every origin the commands admit.
  webkit_web_view_load_html(view, html.c_str(), nullptr);
}

std::expected<void, std::string> install_error_page(const shell::WindowHandle& main_window,
                                                    std::string title, std::string retry_address) {
  (void)main_window.set_builtin_error_page(false);
  auto strings = std::make_shared<const std::pair<std::string, std::string>>(
      std::move(title), std::move(retry_address));
  return main_window.on_navigation_completed(
      [strings](WebKitWebView* view, shell::NavigationCompleted outcome) {
        show_offline_page(view, outcome, strings->first, strings->second);
      });
}

} // namespace talvo::app
