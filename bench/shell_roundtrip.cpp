// Command round trip from a page through the shell's channel (key, check, dispatch, JSON
// envelope), beside a raw WebKitGTK script-message round trip in the same webview and run.
// Prints calls per second, median and p99 latency for sequential calls, and the throughput of a
// burst of concurrent calls. Run under a display (xvfb-run -a).

#include "platform/shell/native_webview.hpp"
#include "tests/support/brotli.hpp"

#include <cstdio>

using namespace talvo::shell;

namespace {

using talvo::test::brotli;

const char* kPage = R"HTML(<!doctype html><meta charset="utf-8"><script>
const N = 5000, BURST = 20000;
const shell = window.__TALVO_SHELL__.core.invoke;
const raw = a => window.webkit.messageHandlers.raw.postMessage(a);
function stats(lat) {
  lat.sort((a, b) => a - b);
  const sum = lat.reduce((a, b) => a + b, 0);
  return {calls_per_s: Math.round(lat.length / (sum / 1000)), median_us: Math.round(lat[lat.length >> 1] * 1000),
          p99_us: Math.round(lat[Math.floor(lat.length * 0.99)] * 1000)};
}
// The page clock is coarse (about 1 ms), so latency is taken per block of 25 sequential calls.
async function seq(fn) {
  for (let i = 0; i < 200; i++) await fn(i);  // warm-up
  const lat = [];
  for (let b = 0; b < N / 25; b++) {
    const t = performance.now();
    for (let i = 0; i < 25; i++) await fn(i);
    const per = (performance.now() - t) / 25;
    for (let i = 0; i < 25; i++) lat.push(per);
  }
  return stats(lat);
}
async function burst(fn) {
  const t = performance.now();
  const ps = [];
  for (let i = 0; i < BURST; i++) ps.push(fn(i));
  await Promise.all(ps);
  return Math.round(BURST / ((performance.now() - t) / 1000));
}
window.addEventListener('load', async () => {
  const r = {};
  r.shell = await seq(i => shell('echo', {i}));
  r.raw = await seq(i => raw({i}));
  r.shell_burst_per_s = await burst(i => shell('echo', {i}));
  r.raw_burst_per_s = await burst(i => raw({i}));
  shell('report', {r});
});
</script>)HTML";

gboolean raw_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                  gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

} // namespace

int main() {
  Context ctx;
  ctx.product_name = "roundtrip";
  ctx.version = "1";
  ctx.identifier = "example.talvo.bench.roundtrip";
  static const std::string page = brotli(kPage);
  ctx.assets.emplace("/index.html", Asset{page, "text/html"});
  // A check of the same shape as the real one: a key lookup and label and origin tests.
  ctx.check = [](std::string_view key, std::string_view window, std::string_view, const Origin& o) {
    return window == "main" && o.local && !key.empty();
  };
  Builder builder;
  builder.invoke_handler([](const Invoke& call) {
    if (call.command() == "echo") {
      call.resolve(call.args());
      return true;
    }
    if (call.command() == "report") {
      std::printf("%s\n", call.args()["r"].dump(2).c_str());
      call.resolve(nullptr);
      call.app().request_exit(0);
      return true;
    }
    return false;
  });
  builder.setup([](const AppHandle& app) -> Result<void> {
    WindowConfig cfg;
    cfg.label = "main";
    cfg.title = "roundtrip";
    auto w = app.build_window(cfg);
    if (!w) return std::unexpected(w.error());
    return with_native_webview(*w, [](WebKitWebView* view) {
      auto* ucm = webkit_web_view_get_user_content_manager(view);
      webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "raw", nullptr);
      g_signal_connect(ucm, "script-message-with-reply-received::raw", G_CALLBACK(raw_echo),
                       nullptr);
    });
  });
  auto code = builder.run(std::move(ctx));
  return code ? *code : 1;
}
