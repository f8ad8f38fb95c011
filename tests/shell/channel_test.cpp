// The command channel in a real WebKitGTK window: every call answered once, the key and the
// check before any handler, argument errors, a burst of calls, events.
#include "platform/runtime/runtime.hpp"
#include "platform/shell/shell.hpp"
#include "tests/shell/watchdog.hpp"
#include "tests/support/brotli.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <thread>

namespace talvo::shell {
namespace {

using talvo::test::brotli;

// The page drives the test: run() keeps each result in r and hands it over through the report
// command, whose handler ends the event loop. settle turns a rejection into {ok: false, e}, so an
// expected error doesn't abort the script. The calls are awaited one after another, so one that is
// never answered keeps the page from reporting, and the watchdog ends the run with code 3. The
// event is polled for at most 100 times 20 ms, about 2 s.
const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body>
<iframe id="f" src="app://localhost/frame.html"></iframe>
<script>
const api = window.__TALVO_SHELL__;
const settle = p => p.then(v => ({ok: true, v}), e => ({ok: false, e: String(e)}));
async function run() {
  const r = {};
  r.echo = await settle(api.core.invoke('echo', {x: 1, s: 'ü'}));
  r.unknown = await settle(api.core.invoke('nope'));
  r.refused = await settle(api.core.invoke('denied'));
  r.badType = await settle(api.core.invoke('needs_text', {text: 5}));
  r.missing = await settle(api.core.invoke('needs_text', {}));
  r.raw = await settle(api.core.invoke('needs_text', new Uint8Array([1, 2])));
  r.forged = await settle(window.webkit.messageHandlers.talvo.postMessage({k: 'guess', c: 'echo', a: '{}'}));
  r.later = await settle(api.core.invoke('later'));
  r.dropped = await settle(api.core.invoke('dropped'));
  r.version = await settle(api.core.invoke('plugin:app|version'));
  r.menu = await settle(api.core.invoke('plugin:menu|new'));
  const burst = [];
  for (let i = 0; i < 3000; i++) burst.push(api.core.invoke('echo', {i}));
  const all = await Promise.all(burst);
  r.burst = all.every((v, i) => v.i === i) ? all.length : -1;
  let got = null;
  const un = await api.event.listen('talvo://test', e => { got = e; });
  await api.core.invoke('emit_me');
  for (let i = 0; i < 100 && !got; i++) await new Promise(res => setTimeout(res, 20));
  r.event = got;
  un();
  const frame = document.getElementById('f').contentWindow;
  r.frameHasApi = !!frame.__TALVO_SHELL__;
  r.frame = await settle(frame.webkit.messageHandlers.talvo.postMessage({c: 'echo', a: '{}'}));
  r.prefixSeen = window.__PREFIX_SEEN__ === true;
  // Malformed calls: a lone surrogate, nesting past the bound; just under it passes.
  const nest = (n) => { let v = 1; for (let i = 0; i < n; i++) v = [v]; return v; };
  r.surrogate = await settle(api.core.invoke('echo', {s: '\ud800'}));
  r.deep = await settle(api.core.invoke('echo', {v: nest(300)}));
  r.nearBound = await settle(api.core.invoke('echo', {v: nest(250)}));
  // Arguments that are no object: the check speaks first.
  r.badArgsRefused = await settle(api.core.invoke('denied', 5));
  r.badArgs = await settle(api.core.invoke('echo', 5));
  // A document that moves within itself is still judged, by its new address.
  history.pushState(null, '', '/moved?q=1');
  location.hash = 'frag';
  r.moved = await settle(api.core.invoke('where'));
  r.href = location.href;
  api.core.invoke('report', {r});
}
window.addEventListener('load', run);
</script></body></html>)HTML";

// Written by the report handler while the event loop runs and read once run() has returned. It
// stays null if the page never reports, so the exit code is asserted before it is read.
Json g_report;

TEST(ShellChannel, EveryCallGetsExactlyOneAnswer) {
  Context ctx;
  ctx.product_name = "Channel test";
  ctx.version = "9.8.7";
  ctx.identifier = "example.talvo.test.channel";
  // Static, so the compressed bytes outlive the context that is moved into run().
  static const std::string page = brotli(kPage);
  static const std::string frame = brotli("<!doctype html><p>frame</p>");
  ctx.assets.emplace("/index.html", Asset{page, "text/html"});
  ctx.assets.emplace("/frame.html", Asset{frame, "text/html"});
  // The handler has no branch for "denied", so without this check the page would read "not found"
  // instead of "not allowed by ACL". The name "nope" passes here and is turned down by the
  // handler, which keeps the two errors apart.
  ctx.check = [](std::string_view key, std::string_view window, std::string_view,
                 const Origin& origin) {
    return window == "main" && origin.local && key != "denied";
  };

  Builder builder;
  // The return value says whether the command is known, not whether it succeeded: a rejected
  // needs_text and the unanswered "dropped" both return true.
  builder.invoke_handler([](const Invoke& call) {
    const std::string& c = call.command();
    if (c == "echo") {
      call.resolve(call.args());
    } else if (c == "needs_text") {
      // Three calls fail here, each with its own text: a number, a missing key, and raw bytes in
      // place of named arguments.
      auto t = arg_text(call, "text");
      if (!t)
        call.reject(t.error());
      else
        call.resolve(*t);
    } else if (c == "later") {
      // The call is captured by value because the handler has returned long before the 50 ms are
      // over; the answer then comes from another thread.
      runtime::workers().spawn([call] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        call.resolve("from a worker");
      });
    } else if (c == "dropped") {
      // taken, never answered
    } else if (c == "where") {
      // Asked after pushState and a new hash, so a value remembered from the page load would show
      // the old address.
      call.resolve(call.window().caller_document());
    } else if (c == "emit_me") {
      (void)call.app().emit("talvo://test", R"({"received":1,"total":2,"percent":50})");
      // The answer doesn't wait for the event to reach the page, which is why the page polls for
      // it afterwards.
      call.resolve(nullptr);
    } else if (c == "report") {
      // Copied before the exit is requested, since the checks need it after the loop and the
      // window have ended.
      g_report = call.args()["r"];
      call.resolve(nullptr);
      call.app().request_exit(0);
    } else {
      // Turns into "Command nope not found" on the page. The two plugin: commands have no branch
      // here either, yet get answers of their own.
      return false;
    }
    return true;
  });
  builder.setup([](const AppHandle& app) -> Result<void> {
    WindowConfig cfg;
    cfg.label = "main";
    cfg.title = "channel";
    // Records whether the channel's API already existed when this script ran; prefixSeen is true
    // only if it was put in place first.
    cfg.init_script = "window.__PREFIX_SEEN__ = !!window.__TALVO_SHELL__;";
    auto w = app.build_window(cfg);
    if (!w) return std::unexpected(w.error());
    test::exit_after_a_minute();
    return {};
  });
  auto code = builder.run(std::move(ctx));
  ASSERT_TRUE(code.has_value()) << code.error();
  // Code 0 is requested only by the report handler, so any other code means that g_report was not
  // filled.
  ASSERT_EQ(*code, 0) << "the page never reported";
  const Json& r = g_report;
  EXPECT_EQ(r["echo"], (Json{{"ok", true}, {"v", {{"x", 1}, {"s", "ü"}}}}));
  EXPECT_EQ(r["unknown"]["e"], "Command nope not found");
  EXPECT_EQ(r["refused"]["e"], "Command denied not allowed by ACL");
  EXPECT_EQ(r["badType"]["e"],
            "invalid args `text` for command `needs_text`: expected a string, got an integer");
  EXPECT_EQ(r["missing"]["e"],
            "invalid args `text` for command `needs_text`: missing required key");
  EXPECT_EQ(r["raw"]["e"], "invalid args `text` for command `needs_text`: the call carries raw "
                           "bytes, not named arguments");
  // A wrong key doesn't reject the promise of the raw message handler: it resolves, and the
  // refusal is text inside the value. So ok is true although the echo never ran.
  EXPECT_TRUE(r["forged"]["ok"].get<bool>()) << "the envelope itself resolves";
  EXPECT_NE(r["forged"]["v"].get<std::string>().find("call refused"), std::string::npos);
  EXPECT_EQ(r["later"]["v"], "from a worker");
  EXPECT_EQ(r["dropped"]["e"], "command dropped without an answer");
  EXPECT_EQ(r["version"]["v"], "9.8.7");
  EXPECT_EQ(r["menu"]["e"], "plugin:menu|new is not available on this platform");
  // The page gives 3000 only if reply i carried i for each call; one swapped answer gives -1.
  EXPECT_EQ(r["burst"], 3000);
  EXPECT_EQ(r["event"]["event"], "talvo://test");
  EXPECT_EQ(r["event"]["payload"], (Json{{"received", 1}, {"total", 2}, {"percent", 50}}));
  EXPECT_FALSE(r["frameHasApi"].get<bool>());
  EXPECT_NE(r["frame"]["v"].get<std::string>().find("call refused"), std::string::npos);
  EXPECT_TRUE(r["prefixSeen"].get<bool>());
  // A lone surrogate has no valid UTF-8 form. For nesting, 300 arrays are too many while 250 pass,
  // so the bound lies between them.
  EXPECT_EQ(r["surrogate"]["e"], "malformed call");
  EXPECT_EQ(r["deep"]["e"], "malformed call");
  EXPECT_TRUE(r["nearBound"]["ok"].get<bool>()) << r["nearBound"].dump().substr(0, 200);
  // Both calls pass 5 as arguments. The refused command reports the ACL error, which shows that
  // the check runs before the arguments are looked at.
  EXPECT_EQ(r["badArgsRefused"]["e"], "Command denied not allowed by ACL");
  EXPECT_EQ(r["badArgs"]["e"], "invalid arguments for command `echo`: expected a JSON object");
  EXPECT_EQ(r["href"], "app://localhost/moved?q=1#frag");
  // The query and the fragment must both be in the address the shell reports.
  EXPECT_EQ(r["moved"]["v"], r["href"]);
}

} // namespace
} // namespace talvo::shell
