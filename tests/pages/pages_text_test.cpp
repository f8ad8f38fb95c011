// String literals and the filled offline page, read back by a real JavaScript engine.

#include "pages/pages.hpp"
#include "src/main/init_script.hpp"
#include "src/main/offline_page.hpp"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>
#include <jsc/jsc.h>
#include <string>
#include <talvo/settings.hpp>
#include <vector>

using talvo::app::fill_offline_page;
using talvo::app::html_escape;
using talvo::app::js_string_literal;

namespace {

// Evaluates a script in a fresh JavaScriptCore context; gives the JSON of its value or the
// exception's text prefixed with "exception: ".
class Js {
public:
  // Each instance owns a new context, so globals that one script sets are gone for the next Js,
  // while they stay from one eval to the next on the same instance.
  Js() : ctx_(jsc_context_new()) {}
  ~Js() { g_object_unref(ctx_); }
  // The destructor drops the one reference held on the context; a copy would drop it a second
  // time.
  Js(const Js&) = delete;
  Js& operator=(const Js&) = delete;

  // A thrown exception comes back as an ordinary JSON string, so a comparison with the expected
  // value fails and prints the message.
  nlohmann::json eval(const std::string& code) {
    JSCValue* v = jsc_context_evaluate(ctx_, code.data(), static_cast<gssize>(code.size()));
    if (JSCException* ex = jsc_context_get_exception(ctx_)) {
      std::string msg = std::string("exception: ") + jsc_exception_get_message(ex);
      // The context keeps an exception until it is cleared; without this the next eval on the same
      // instance would report it again. The message is copied into msg first, because the
      // exception belongs to the context.
      jsc_context_clear_exception(ctx_);
      if (v) g_object_unref(v);
      return msg;
    }
    nlohmann::json out;
    // Undefined has no JSON form and is left as JSON null, the same result that a JavaScript null
    // gives.
    if (v && !jsc_value_is_undefined(v)) {
      char* json = jsc_value_to_json(v, 0);
      if (json) out = nlohmann::json::parse(json);
      g_free(json);
    }
    if (v) g_object_unref(v);
    return out;
  }

private:
  JSCContext* ctx_;
};

// The parameter is unsigned char because tolower is undefined for negative values, which the bytes
// of the Persian text would be as plain char.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The search moves on by one character, so overlapping matches count too: "aa" is found twice in
// "aaa".
std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
    ++n;
  return n;
}

} // namespace

TEST(PagesLiteral, ReadsBackAsTheSameText) {
  struct Row {
    std::string text;
    std::string literal; // the exact form, where it matters; empty: only the read-back
  };
  // The NUL row gives its length, 7, since a string built from the bare literal would end after
  // "nul". The row of invisible marks has no exact form and is checked through the engine alone.
  const std::vector<Row> rows = {
      {"", "\"\""},
      {"plain https://app.talvo.example/app/orvanel?standalone=1&sv=1.0.0.4",
       "\"plain https://app.talvo.example/app/orvanel?standalone=1&sv=1.0.0.4\""},
      {"say \"hi\" it's", "\"say \\\"hi\\\" it's\""},
      {"C:\\path\\n", "\"C:\\\\path\\\\n\""},
      {"tab\tcr\rlf\n", "\"tab\\tcr\\rlf\\n\""},
      {"ls\u2028ps\u2029nel\u0085", "\"ls\\u{2028}ps\\u{2029}nel\\u{85}\""},
      {std::string("nul\0end", 7), "\"nul\\u{0}end\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"سلام، دنیا — تالوو", "\"سلام، دنیا — تالوو\""},
      {"\u200c\u200f\u202e\ufeff\u00ad", ""},
      {"emoji 😀 and ${x} `tpl`", "\"emoji 😀 and ${x} `tpl`\""},
      {"\"</script><script>x()</script>", "\"\\\"</script><script>x()</script>\""},
      {"'; x(); '", "\"'; x(); '\""},
  };
  Js js;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const std::string lit = js_string_literal(row.text);
    if (!row.literal.empty()) {
      EXPECT_EQ(lit, row.literal);
    }
    EXPECT_EQ(js.eval(lit), nlohmann::json(row.text));
    // An injection attempt stays inside the one literal: the whole is a single string.
    EXPECT_EQ(js.eval("typeof " + lit), "string");
  }
  // Bytes that are no UTF-8 come back as the replacement character, escaped.
  EXPECT_EQ(js_string_literal("a\xff"
                              "b"),
            "\"a\\u{fffd}b\"");
  // The C++ literal is split after \xff because a hex escape takes in every hex digit that
  // follows, and b is one.
  EXPECT_EQ(js.eval(js_string_literal("a\xff"
                                      "b")),
            "a\uFFFDb");
}

TEST(PagesInitScript, PrefixSetsTheGlobalsBeforeTheBridge) {
  const std::string bridge(talvo::pages::init_script());
  const std::string start = "https://app.talvo.example/app/orvanel?q=\"x\"\\y\n";
  const std::string main = talvo::app::main_init_script(start, "fa");
  // The whole text is compared, so the order is fixed: both globals must be set before the bridge,
  // which runs in the same script.
  EXPECT_EQ(main, "window.__TV_PANEL_URL=" + js_string_literal(start) +
                      ";\nwindow.__TV_BOOT_LANG=\"fa\";\n" + bridge);
  const std::string other = talvo::app::window_init_script(talvo::settings::kPanelUrl);
  EXPECT_EQ(other, "window.__TV_PANEL_URL=\"" + std::string(talvo::settings::kPanelUrl) + "\";\n" +
                       bridge);

  // Outside a browser the bridge finds no page to act on and must stay silent.
  const std::string read =
      "\nJSON.stringify([window.__TV_PANEL_URL, window.__TV_BOOT_LANG === undefined "
      "? 'undefined' : window.__TV_BOOT_LANG])";
  {
    // Each variant gets its own context; a language left over from the first would hide that the
    // last one sets none.
    Js js;
    // The bare engine has no window, so the global object takes its place. The script returns JSON
    // text, hence the expected value is the dump of an array wrapped as a string. An exception in
    // the bridge would show up here as a mismatch.
    EXPECT_EQ(js.eval("var window = globalThis;\n" + main + read),
              nlohmann::json(nlohmann::json::array({start, "fa"}).dump()));
  }
  {
    Js js;
    EXPECT_EQ(
        js.eval("var window = globalThis;\n" + talvo::app::main_init_script(start, "") + read),
        nlohmann::json(nlohmann::json::array({start, ""}).dump()));
  }
  {
    Js js;
    EXPECT_EQ(
        js.eval("var window = globalThis;\n" + other + read),
        nlohmann::json(nlohmann::json::array({talvo::settings::kPanelUrl, "undefined"}).dump()));
  }
  // The maker's domain is filled in at build time; no placeholder is left.
  EXPECT_NE(bridge.find("\"" + std::string(talvo::settings::kMakerDomain) + "\""),
            std::string::npos);
  EXPECT_EQ(bridge.find("@TALVO_"), std::string::npos);
}

TEST(PagesOffline, HtmlEscapeOrder) {
  // The ampersand has to be replaced first: done after the angle brackets, it would turn the &lt;
  // made from < into &amp;lt;.
  EXPECT_EQ(html_escape("&<>\"'"), "&amp;&lt;&gt;&quot;'");
  EXPECT_EQ(html_escape("&amp; &lt;"), "&amp;amp; &amp;lt;");
  EXPECT_EQ(html_escape("تالوو"), "تالوو");
  EXPECT_EQ(talvo::app::offline_code_text(6), "کدِ خطا · error 6");
  // The smallest int is written as a subtraction because 2147483648 does not fit an int before the
  // minus is applied.
  EXPECT_EQ(talvo::app::offline_code_text(-2147483647 - 1), "کدِ خطا · error -2147483648");
}

TEST(PagesOffline, FilledPageEscapesAndKeepsTheScriptIntact) {
  struct Row {
    std::string title;
    int status;
    std::string retry;
    std::string title_html;
    std::string code_html;
  };
  // The title made of placeholders must come out as plain text, so filling one field must not fill
  // in what another has just inserted.
  const std::vector<Row> rows = {
      {"Talvo-orvanel", 6, std::string(talvo::settings::kPanelUrl), "Talvo-orvanel",
       "کدِ خطا · error 6"},
      {"a & b <i>\"q\"</i> 'x'", 12,
       "https://app.talvo.example/\"x\"\\y\n\r\u2028</script><script>alert(1)</script>",
       "a &amp; b &lt;i&gt;&quot;q&quot;&lt;/i&gt; 'x'", "کدِ خطا · error 12"},
      {"</title><script>x()</script>", 0, "https://h/?a=<!--<script>&b=-->",
       "&lt;/title&gt;&lt;script&gt;x()&lt;/script&gt;", "کدِ خطا · error 0"},
      {"{{code}} {{retry}}", -1, "", "{{code}} {{retry}}", "کدِ خطا · error -1"},
      {"تالوو", 13, "https://app.talvo.example/app/orvanel?x=%22&y=</SCRIPT >", "تالوو",
       "کدِ خطا · error 13"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    const std::string page = fill_offline_page(row.title, row.status, row.retry);
    EXPECT_EQ(page.rfind("<!doctype html>\n<html lang=\"fa\" dir=\"rtl\">", 0), 0u);
    EXPECT_NE(page.find("<title>" + row.title_html + "</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>" + row.title_html + "</h1>"), std::string::npos);
    EXPECT_NE(page.find("<small>" + row.code_html + "</small>"), std::string::npos);

    // The script element can only end where it is meant to.
    EXPECT_EQ(count(lower(page), "</script"), 1u);
    // A "<!--" followed by "<script" inside a script makes the HTML parser pass over the next end
    // tag, so an opening tag from the address would do harm as well.
    EXPECT_EQ(count(lower(page), "<script"), 1u);
    const auto open = page.find("<script>") + 8;
    const auto close = page.find("</script>");
    const std::string script = page.substr(open, close - open);
    EXPECT_EQ(script.find('<'), std::string::npos);
    EXPECT_EQ(script.find('>'), std::string::npos);

    // The script's own behaviour, with the page's objects replaced by recorders.
    Js js;
    const nlohmann::json seen = js.eval(
        "var replaced = [], timers = [], button = {};\n"
        "var location = {replace: function (u) { replaced.push(u); }};\n"
        "var document = {getElementById: function (id) { return id === 'r' ? button : null; }};\n"
        "function setInterval(f, ms) { timers.push(ms); f(); }\n" +
        script + "\nbutton.onclick();\n({U: U, replaced: replaced, timers: timers})");
    EXPECT_EQ(seen["U"], row.retry);
    EXPECT_EQ(seen["timers"], nlohmann::json::array({10000}));
    EXPECT_EQ(seen["replaced"], nlohmann::json::array({row.retry, row.retry}));
  }
}
