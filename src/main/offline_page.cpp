#include "src/main/offline_page.hpp"

#include "pages/pages.hpp"
#include "src/main/init_script.hpp"

#include <memory>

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

std::optional<std::string> offline_page_for(const shell::NavigationCompleted& outcome,
                                            std::string_view title,
                                            std::string_view retry_address) {
  if (outcome.success) return std::nullopt;
  // A cancelled navigation, or one replaced by another, leaves the window as it is.
  if (outcome.web_error_status == kStatusOperationCanceled) return std::nullopt;
  return fill_offline_page(title, outcome.web_error_status, retry_address);
}

std::expected<void, std::string> install_error_page(const shell::WindowHandle& main_window,
                                                    std::string title, std::string retry_address) {
  (void)main_window.set_builtin_error_page(false);
  auto strings = std::make_shared<const std::pair<std::string, std::string>>(
      std::move(title), std::move(retry_address));
  return main_window.on_navigation_completed(
      [window = main_window, strings](shell::NavigationCompleted outcome) {
        // Shown without a base address, it is about:blank, outside every origin the commands
        // admit.
        if (auto page = offline_page_for(outcome, strings->first, strings->second))
          (void)window.show_html(std::move(*page));
      });
}

} // namespace talvo::app
