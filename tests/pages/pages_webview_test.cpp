// The bridge script and the offline page in a real WebKitGTK webview. A test-only user script
// before the bridge stands in for the shell's page API: it records every command call and
// answers tts_available as the test asks.

#include "pages/pages.hpp"
#include "src/main/init_script.hpp"
#include "src/main/offline_page.hpp"
#include "tests/pages/webview_runner.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <string>
#include <talvo/settings.hpp>
#include <vector>

using nlohmann::json;
using talvo::app::offline_page_for;
using talvo::testing::UserScript;
using talvo::testing::WebviewRunner;

namespace {

// Expected returns append "&tvb=1" to this address, so it must have a query already and no
// fragment.
const std::string kStart(talvo::settings::kPanelUrl);
const std::string kHost = "https://" + std::string(talvo::settings::kAppHost);
const std::string kPanelPage = kHost + "/app/orvanel?standalone=1&sv=1.0.0.4";
const std::string kLauncher = kHost + "/";

// How the stand-in page API answers tts_available: "true", "false", "reject", "pending"
// (until the test calls __settle), "throw", or "none" for no page API at all.
std::string api_stub(const std::string& mode) {
  // The mode is put between single quotes as it is, so it must be one of the plain words above.
  // The counters are set up before "none" returns, so a test can read them without a page API. A
  // call is recorded before "throw" refuses it, so the refused call still counts.
  return "(function () {\n"
         "  var mode = '" +
         mode +
         "';\n"
         "  window.__calls = [];\n"
         "  window.__pongs = 0;\n"
         "  window.__errors = 0;\n"
         "  window.addEventListener('error', function () { window.__errors++; });\n"
         "  window.addEventListener('unhandledrejection', function () { window.__errors++; });\n"
         "  window.addEventListener('message', function (e) {\n"
         "    if (e.data && e.data.type === 'talvo.tts.pong') window.__pongs++;\n"
         "  });\n"
         "  if (mode === 'none') return;\n"
         "  window.__TALVO_SHELL__ = { core: { invoke: function (cmd, args) {\n"
         "    window.__calls.push({ cmd: cmd, args: args });\n"
         "    if (mode === 'throw') throw new Error('refused');\n"
         "    if (cmd !== 'tts_available') return Promise.resolve(null);\n"
         "    if (mode === 'reject') return Promise.reject('not granted');\n"
         "    if (mode === 'pending') return new Promise(function (r) { window.__settle = r; });\n"
         "    return Promise.resolve(mode === 'true');\n"
         "  } } };\n"
         "})();\n";
}

const char* kPage = "<!doctype html><html><body><p id=m>page</p></body></html>";

// A document at `base` with the stand-in API and the main window's script.
void open_page(const std::string& mode, const std::string& base = kPanelPage,
               const std::string& start = kStart, int bridge_copies = 1) {
  auto& w = WebviewRunner::get();
  // Navigations that a page starts are then held back and listed for take_refused, so the test
  // document stays in place to be questioned.
  w.set_allow_all(false);
  std::vector<UserScript> scripts{{api_stub(mode)}};
  for (int i = 0; i < bridge_copies; ++i)
    scripts.push_back({talvo::app::main_init_script(start, "fa")});
  w.set_scripts(scripts);
  // A fatal assertion leaves only this function; the calling test goes on after a failed load.
  ASSERT_TRUE(w.load_html(kPage, base));
}

// A script that fails marks the test as failed and gives JSON null, so the caller can go on. The
// error text is read only when the check fails, which is the only time there is one.
json run(const std::string& body) {
  auto r = WebviewRunner::get().run(body);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : json();
}

// A script body helper: lets posted messages and promise chains settle.
const std::string kSettle = "await new Promise(function (r) { setTimeout(r, 50); });\n";

// The page posts to itself, so the message carries the page's own origin. It is delivered later,
// not during the call, which is why a kSettle follows before anything is counted. JSON text is
// also a valid JavaScript expression, so no further quoting is needed.
std::string post(const json& data) {
  return "window.postMessage(" + data.dump() + ", '*');\n";
}

// The browser fills in the origin of a posted message itself; a made-up event lets the test choose
// it.
std::string dispatch(const json& data, const std::string& origin) {
  return "window.dispatchEvent(new MessageEvent('message', {data: " + data.dump() +
         ", origin: " + json(origin).dump() + "}));\n";
}

json calls_of(const std::string& cmd) {
  return run("return window.__calls.filter(function (c) { return c.cmd === '" + cmd + "'; });");
}

} // namespace

// ---- speech bridge ----

TEST(PagesBridge, PingIsAnsweredOnlyOnceTheProbeSettles) {
  open_page("pending");
  EXPECT_EQ(run("return [window.__TALVO_DESKTOP__, window.__TALVO_DESKTOP_BRIDGE_INSTALLED__];"),
            json::array({true, true}));
  // First ping starts the probe; a second ping and a speak request meanwhile see "no speech".
  run(post({{"type", "talvo.tts.ping"}}) + kSettle + post({{"type", "talvo.tts.ping"}}) +
      post({{"type", "talvo.tts.speak"}, {"text", "early"}}) + kSettle);
  // Neither ping is answered while the probe is open, and the second ping starts no probe of its
  // own.
  EXPECT_EQ(run("return window.__pongs;"), 0);
  EXPECT_EQ(calls_of("tts_available").size(), 1u);

  // The stub kept the promise's resolve function as __settle, so the test decides when the probe
  // ends.
  run("window.__settle(true);\n" + kSettle);
  EXPECT_EQ(run("return window.__pongs;"), 1); // the first ping only

  run(post({{"type", "talvo.tts.ping"}}) + kSettle);
  EXPECT_EQ(run("return window.__pongs;"), 2); // later pings at once
  EXPECT_EQ(calls_of("tts_available").size(), 1u);
  EXPECT_EQ(calls_of("tts_speak").size(), 0u); // the early speak request was dropped
  EXPECT_EQ(run("return window.__errors;"), 0);
}

TEST(PagesBridge, NoSpeechMeansSilence) {
  for (const std::string mode : {"false", "reject", "throw", "none"}) {
    SCOPED_TRACE(mode);
    // The bridge keeps its probe result for the life of the page, so each mode needs a new one.
    open_page(mode);
    // The last ping comes after the probe has settled. It must stay unanswered and must not probe
    // again, so a failed probe is final for the page.
    run(post({{"type", "talvo.tts.ping"}}) +
        post({{"type", "talvo.tts.speak"}, {"text", "hello"}}) +
        post({{"type", "talvo.tts.stop"}}) + kSettle + post({{"type", "talvo.tts.ping"}}) +
        kSettle);
    EXPECT_EQ(run("return window.__pongs;"), 0);
    EXPECT_EQ(run("return window.__errors;"), 0);
    json cmds = run("return window.__calls.map(function (c) { return c.cmd; });");
    // A single tts_available in the list also shows that neither the speak nor the stop request
    // got through. With no page API there is nothing to call, hence the empty list.
    EXPECT_EQ(cmds, mode == "none" ? json::array() : json::array({"tts_available"}));
  }
}

TEST(PagesBridge, SpeakRequestsAreCutTrimmedAndDefaulted) {
  open_page("true");
  run(post({{"type", "talvo.tts.ping"}}) + kSettle);
  // Speak requests are dropped until a probe has found speech, so without this pong each row below
  // would fail for the wrong reason.
  ASSERT_EQ(run("return window.__pongs;"), 1);
  const std::string a450(450, 'a'), b400(400, 'b');
  struct Row {
    json data;     // the message, without its type
    json expected; // the tts_speak arguments, or null for a dropped request
  };
  // The cut to 400 comes before the trim: 10 spaces and 400 b's are cut to 10 spaces and 390 b's,
  // then trimmed to 390. The other order would leave 400. A rate of 2.5 falls back to 1 instead of
  // being lowered to 2, and a rate in text form is not converted. An empty lang is a string and is
  // kept, while a number gives way to fa-IR.
  const std::vector<Row> rows = {
      {{{"text", a450}}, {{"text", std::string(400, 'a')}, {"lang", "fa-IR"}, {"rate", 1}}},
      {{{"text", std::string(10, ' ') + b400}},
       {{"text", std::string(390, 'b')}, {"lang", "fa-IR"}, {"rate", 1}}},
      {{{"text", "  hi \n"}}, {{"text", "hi"}, {"lang", "fa-IR"}, {"rate", 1}}},
      {{{"text", "   \t "}}, nullptr},
      {{{"text", 42}}, nullptr},
      {json::object(), nullptr},
      {{{"text", "x"}, {"rate", 0}}, {{"text", "x"}, {"lang", "fa-IR"}, {"rate", 1}}},
      {{{"text", "x"}, {"rate", -1}}, {{"text", "x"}, {"lang", "fa-IR"}, {"rate", 1}}},
      {{{"text", "x"}, {"rate", 2.5}}, {{"text", "x"}, {"lang", "fa-IR"}, {"rate", 1}}},
      {{{"text", "x"}, {"rate", "1.5"}}, {{"text", "x"}, {"lang", "fa-IR"}, {"rate", 1}}},
      {{{"text", "x"}, {"rate", 2}}, {{"text", "x"}, {"lang", "fa-IR"}, {"rate", 2}}},
      {{{"text", "x"}, {"rate", 0.05}}, {{"text", "x"}, {"lang", "fa-IR"}, {"rate", 0.05}}},
      {{{"text", "x"}, {"lang", 5}}, {{"text", "x"}, {"lang", "fa-IR"}, {"rate", 1}}},
      {{{"text", "x"}, {"lang", ""}}, {{"text", "x"}, {"lang", ""}, {"rate", 1}}},
      {{{"text", "x"}, {"lang", "en-US"}, {"rate", 1.25}},
       {{"text", "x"}, {"lang", "en-US"}, {"rate", 1.25}}},
      {{{"text", "-x"}}, {{"text", "-x"}, {"lang", "fa-IR"}, {"rate", 1}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.data.dump().substr(0, 60));
    json data = row.data;
    data["type"] = "talvo.tts.speak";
    // The list is emptied first, so it holds only what this row's request caused; for the first
    // row this also removes the probe call.
    json got = run("window.__calls = [];\n" + post(data) + kSettle + "return window.__calls;");
    if (row.expected.is_null()) {
      EXPECT_EQ(got, json::array());
    } else {
      EXPECT_EQ(got, json::array({{{"cmd", "tts_speak"}, {"args", row.expected}}}));
    }
  }
  // The cut counts UTF-16 code units; a pair it splits is dropped whole, since a lone half is
  // no text the shell could read.
  json split =
      run("window.__calls = [];\n"
          "window.postMessage({type: 'talvo.tts.speak', text: 'c'.repeat(399) + '\\u{1F600}'}, "
          "'*');\n" +
          kSettle + "var t = window.__calls[0].args.text; return [t.length, t.charCodeAt(399)];");
  // The text is 399 units and a pair, 401 in all. Cutting at 400 would keep the first half of the
  // pair at index 399, so 399 units remain. charCodeAt past the end gives NaN, which JSON writes
  // as null.
  EXPECT_EQ(split, json::array({399, nullptr}));
}

TEST(PagesBridge, AcceptsOnlyOwnMakerAndLoopbackOrigins) {
  open_page("true");
  // The probe is done first by a ping from the page's own origin, so that only the origin decides
  // about the speak requests below.
  run(post({{"type", "talvo.tts.ping"}}) + kSettle);
  const std::string maker(talvo::settings::kMakerDomain);
  struct Row {
    std::string origin;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {kHost, true},
      {"https://" + maker, true},
      {"http://deep.sub." + maker + ":8443", true},
      {"http://localhost:3000", true},
      {"http://127.0.0.1", true},
      {"https://evil.example", false},
      {"https://evil" + maker, false},
      {"https://" + maker + ".evil.example", false},
      {"null", false},
      {"", false},
      {"https://127.0.0.2", false},
  };
  const json speak = {{"type", "talvo.tts.speak"}, {"text", "x"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.origin);
    json got = run("window.__calls = [];\n" + dispatch(speak, row.origin) + kSettle +
                   "return window.__calls.length;");
    EXPECT_EQ(got, row.accepted ? 1 : 0);
  }

  // A foreign ping starts no probe at all.
  open_page("true");
  // The page was opened anew because a probe runs once per page: in the old one no ping would
  // start another, whatever its origin.
  run(dispatch({{"type", "talvo.tts.ping"}}, "https://evil.example") + kSettle);
  EXPECT_EQ(run("return window.__calls.length;"), 0);
}

TEST(PagesBridge, StopOnlyAfterTheProbeFoundSpeech) {
  open_page("true");
  run(post({{"type", "talvo.tts.stop"}}) + kSettle);
  EXPECT_EQ(run("return window.__calls.length;"), 0); // no probe started by a stop
  // The stop now reaches the shell since the ping has found speech; the message of an unknown type
  // must leave no call.
  run(post({{"type", "talvo.tts.ping"}}) + kSettle + post({{"type", "talvo.tts.stop"}}) +
      post({{"type", "talvo.tts.other"}}) + kSettle);
  EXPECT_EQ(run("return window.__calls;"),
            json::array({{{"cmd", "tts_available"}, {"args", json::object()}},
                         {{"cmd", "tts_stop"}, {"args", json::object()}}}));
}

TEST(PagesBridge, SecondCopyOfTheScriptAnswersOnce) {
  open_page("true", kPanelPage, kStart, /*bridge_copies=*/2);
  // Two live listeners would give two pongs and speak the text twice. The second copy has to
  // notice the first and do nothing.
  run(post({{"type", "talvo.tts.ping"}}) + kSettle +
      post({{"type", "talvo.tts.speak"}, {"text", "x"}}) + kSettle);
  EXPECT_EQ(run("return window.__pongs;"), 1);
  EXPECT_EQ(run("return window.__calls.map(function (c) { return c.cmd; });"),
            json::array({"tts_available", "tts_speak"}));
}

// ---- launcher guard: the target function ----

TEST(PagesGuard, ScopeTargetTable) {
  // The function is called with all its addresses as arguments, so the address of the open page
  // plays no part in the table.
  open_page("none");
  const std::string other_host = "https://other.example";
  // An empty target means that the page stays where it is.
  struct Row {
    std::string start, here, referrer, target;
  };
  const std::string S = kStart;
  // The launcher's own paths always lead back, unless the query has a sign-in key; they are
  // compared exactly, so /Index.html and /home/ stay. Another path on the host leads back only
  // when the referrer is the launcher: /app/orvanelx stays with no referrer and returns with "/"
  // as one. The start address must itself be a panel below /app/, and not /app/browser. The last
  // row shows it normalised: lower-case scheme, and no default port 443.
  const std::vector<Row> rows = {
      {S, kHost + "/", "", S},
      {S, kHost + "/", kHost + "/app/orvanel", S},
      {S, kHost, "", S},
      {S, kHost + "/index.html", "", S},
      {S, kHost + "/index.htm", "", S},
      {S, kHost + "/home", "", S},
      {S, kHost + "/Index.html", "", ""},
      {S, kHost + "/home/", "", ""},
      {S, kHost + "/?auth=1", "", ""},
      {S, kHost + "/?login", "", ""},
      {S, kHost + "/?x=1&ticket=t&next=%2Fapp", "", ""},
      {S, kHost + "/app/orvanel", kHost + "/", ""},
      {S, kHost + "/app/orvanel/x", kHost + "/", ""},
      {S, kHost + "/app/orvanelx", "", ""},
      {S, kHost + "/app/orvanelx", kHost + "/", S},
      {S, kHost + "/app/other", kHost + "/index.html", S},
      {S, kHost + "/api/x", kHost + "/index.html", S},
      {S, kHost + "/app/other", kHost + "/app/orvanel/x", ""},
      {S, kHost + "/app/other", other_host + "/", ""},
      {S, other_host + "/", "", ""},
      {S, kHost + ":8443/", "", ""},
      {S, "http://" + std::string(talvo::settings::kAppHost) + "/", "", ""},
      {S, "not a url", "", ""},
      {"not a url", kHost + "/", "", ""},
      {kHost + "/other/orvanel", kHost + "/", "", ""},
      {kHost + "/app/", kHost + "/", "", ""},
      {kHost + "/app//x", kHost + "/", "", ""},
      {kHost + "/app/browser", kHost + "/", "", ""},
      {kHost + "/app/browser/x", kHost + "/", "", ""},
      {"HTTPS://" + std::string(talvo::settings::kAppHost) + ":443/app/orvanel?a=1",
       kHost + "/home", "", kHost + "/app/orvanel?a=1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.start + " | " + row.here + " | " + row.referrer);
    // Dumping each address as JSON quotes it for the script, so that no character in it can end
    // the string early.
    json got = run("return window.__tvScopeTarget(" + json(row.start).dump() + ", " +
                   json(row.here).dump() + ", " + json(row.referrer).dump() + ");");
    EXPECT_EQ(got, row.target);
  }
}

// ---- launcher guard: the run ----

namespace {

// Loads a stray document at `here` with the main window's script for `start`, with optional
// test-only scripts before it, and gives the navigations it started.
std::vector<std::string> stray(const std::string& here, const std::vector<std::string>& before = {},
                               const std::string& start = kStart) {
  auto& w = WebviewRunner::get();
  w.set_allow_all(false);
  std::vector<UserScript> scripts;
  for (const auto& s : before)
    scripts.push_back({s});
  // The guard acts as soon as its script runs, so whatever prepares or breaks the storage has to
  // be injected before it.
  scripts.push_back({talvo::app::main_init_script(start, "")});
  w.set_scripts(scripts);
  EXPECT_TRUE(w.load_html(kPage, here));
  // The return was held back, so the stray document is still open and bounce_record can read its
  // storage afterwards.
  return w.take_refused();
}

using Navs = std::vector<std::string>;

json bounce_record() {
  return run("var r = sessionStorage.getItem('talvo.scope.bounce'); return r === null ? null : "
             "JSON.parse(r);");
}

// Session storage outlives a page load in the same webview. That lets the count grow from one
// stray to the next, and also means that a test which needs a count from zero must clear it.
const std::string kClearRecord = "sessionStorage.removeItem('talvo.scope.bounce');";

} // namespace

TEST(PagesGuard, StrayReturnsToStartAtMostThreeTimes) {
  EXPECT_EQ(stray(kLauncher, {kClearRecord}), Navs{kStart});
  // The first return has already happened above, so the first turn only reads its record and the
  // next two cause one each.
  for (int n = 1; n <= 3; ++n) {
    if (n > 1) {
      EXPECT_EQ(stray(kLauncher), Navs{kStart});
    }
    json rec = bounce_record();
    EXPECT_EQ(rec["n"], n);
    EXPECT_TRUE(rec["t"].is_number());
  }
  EXPECT_EQ(stray(kLauncher), Navs{}); // the fourth within 15 s stays
  // A return that is not made is not counted either.
  EXPECT_EQ(bounce_record()["n"], 3);
  // The own panel, another host and a page with a sign-in key are left alone.
  EXPECT_EQ(stray(kPanelPage, {kClearRecord}), Navs{});
  EXPECT_EQ(stray("https://other.example/"), Navs{});
  EXPECT_EQ(stray(kHost + "/?ticket=t&next=/app/orvanel"), Navs{});
  // Storage is kept per origin, and the last page is on the launcher's host, so this reads the
  // record cleared two loads before: neither the panel nor the sign-in page wrote a new one.
  EXPECT_EQ(bounce_record(), nullptr);
  // Without a start address there is nothing to go back to.
  EXPECT_EQ(stray(kLauncher, {}, ""), Navs{});
}

TEST(PagesGuard, ReturnRecordWindowAndContent) {
  struct Row {
    std::string record; // JavaScript expression for the stored text, or "null"
    bool returns;
    json n_after;
  };
  // A full count holds for 15 seconds: at 14000 ms the page stays, with a second to spare for the
  // load, and at 15000 ms counting restarts at 1. A count of 2.9 loses its fraction and becomes 3,
  // not 3.9. A count that is text or absent, or JSON of another shape, is treated as no record,
  // and the return still goes to the plain start address.
  const std::vector<Row> rows = {
      {"null", true, 1},
      {"JSON.stringify({n: 2, t: Date.now()})", true, 3},
      {"JSON.stringify({n: 3, t: Date.now()})", false, 3},
      {"JSON.stringify({n: 3, t: Date.now() - 14000})", false, 3},
      {"JSON.stringify({n: 3, t: Date.now() - 15000})", true, 1},
      {"JSON.stringify({n: 2.9, t: Date.now()})", true, 3},
      {"JSON.stringify({n: '2', t: Date.now()})", true, 1},
      {"JSON.stringify({t: Date.now()})", true, 1},
      {"JSON.stringify([3])", true, 1},
      {"'\"text\"'", true, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.record);
    // The record is an expression worked out in the page, so its Date.now() is taken just before
    // the guard compares the time.
    const std::string seed = "(function () { var v = " + row.record +
                             "; if (v === null) sessionStorage.removeItem('talvo.scope.bounce');"
                             " else sessionStorage.setItem('talvo.scope.bounce', v); })();";
    EXPECT_EQ(stray(kLauncher, {seed}), row.returns ? Navs{kStart} : Navs{});
    EXPECT_EQ(bounce_record()["n"], row.n_after);
  }
}

TEST(PagesGuard, FallbackCounterWhenStorageFails) {
  // Only reading fails here; the storage object itself is present. The last case of this test
  // makes even the access to it fail.
  const std::string broken =
      "Storage.prototype.getItem = function () { throw new Error('denied'); };";
  const std::string not_json = "sessionStorage.setItem('talvo.scope.bounce', '{not json');";
  struct Row {
    std::string before, here, start;
    Navs navs;
  };
  // When the record cannot be read, the count travels in the address as tvb: none gives 1, 1 gives
  // 2, and from 2 on the page stays. So two returns are possible here, against three with the
  // record. The number is found after a "#" as well, but atvb is another key. A tvb already in the
  // start address is replaced in place, so 5 becomes 1 and x=1 stays behind it.
  const std::vector<Row> rows = {
      {broken, kLauncher, kStart, {kStart + "&tvb=1"}},
      {broken, kHost + "/?x=1&tvb=1", kStart, {kStart + "&tvb=2"}},
      {broken, kHost + "/home?tvb=2", kStart, {}},
      {broken, kHost + "/?tvb=17", kStart, {}},
      {broken, kHost + "/?a=1#&tvb=1", kStart, {kStart + "&tvb=2"}},
      {broken, kHost + "/?atvb=1", kStart, {kStart + "&tvb=1"}},
      {broken, kLauncher, kHost + "/app/orvanel?tvb=5&x=1", {kHost + "/app/orvanel?tvb=1&x=1"}},
      {not_json, kLauncher, kStart, {kStart + "&tvb=1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.here + " " + row.start);
    EXPECT_EQ(stray(row.here, {row.before}, row.start), row.navs);
  }
  // A record that is no JSON is made anew, counting that return: the next stray is counted by
  // it again, whatever became of the address.
  EXPECT_EQ(stray(kLauncher, {not_json}), Navs{kStart + "&tvb=1"});
  EXPECT_EQ(bounce_record()["n"], 1);
  // The record is valid JSON again, so the return goes to the plain start address, without tvb.
  EXPECT_EQ(stray(kLauncher), Navs{kStart});
  EXPECT_EQ(bounce_record()["n"], 2);
  // sessionStorage itself missing.
  EXPECT_EQ(stray(kLauncher, {"Object.defineProperty(window, 'sessionStorage', {get: function () "
                              "{ throw new Error('no'); }});"}),
            Navs{kStart + "&tvb=1"});
}

namespace {

// A local HTTP server on the loopback address: a launcher page at "/" and a panel page that
// frames the launcher; records every request.
struct LocalServer {
  SoupServer* server = nullptr;
  std::string base;
  std::vector<std::string> requests;

  LocalServer() {
    server = soup_server_new(nullptr, nullptr);
    // Without a path the handler answers every request. It gets this object's address, so the
    // object must stay where it is while the server lives.
    soup_server_add_handler(server, nullptr, &LocalServer::handle, this, nullptr);
    GError* error = nullptr;
    // Port 0 lets the system choose a free one, so parallel runs do not collide. On failure base
    // stays empty, which is what the test looks at before it goes on.
    if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
      ADD_FAILURE() << error->message;
      g_clear_error(&error);
      return;
    }
    // The list and its addresses belong to the caller, so both are freed once the port is read.
    GSList* uris = soup_server_get_uris(server);
    auto* uri = static_cast<GUri*>(uris->data);
    base = "http://127.0.0.1:" + std::to_string(g_uri_get_port(uri));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~LocalServer() { g_object_unref(server); }

  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                     gpointer self) {
    auto* me = static_cast<LocalServer*>(self);
    GUri* uri = soup_server_message_get_uri(msg);
    const char* query = g_uri_get_query(uri);
    // The query is null when the address has none, so "/" is recorded without a question mark.
    me->requests.push_back(std::string(path) + (query ? std::string("?") + query : ""));
    std::string body = std::string(path) == "/app/orvanel/framed"
                           ? "<!doctype html><iframe id=f src=\"/\"></iframe>"
                           : "<!doctype html><p>" + std::string(path) + "</p>";
    soup_server_message_set_status(msg, 200, nullptr);
    // The body is a local string that ends with this function, so libsoup is told to make its own
    // copy.
    soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_COPY, body.data(), body.size());
  }
};

} // namespace

TEST(PagesGuard, RealStrayComesBackAndFramesStayPut) {
  LocalServer srv;
  ASSERT_FALSE(srv.base.empty());
  auto& w = WebviewRunner::get();
  const std::string start = srv.base + "/app/orvanel?standalone=1&sv=1.0.0.4";
  // Here the return must really happen, to show that the panel then loads once and is not sent on
  // again.
  w.set_allow_all(true);
  // Injected into every frame here, so that only the guard's own top-frame test can hold it back.
  w.set_scripts({{talvo::app::main_init_script(start, ""), /*all_frames=*/true}});

  ASSERT_TRUE(w.load_uri(srv.base + "/"));
  ASSERT_TRUE(w.spin_until([&] { return w.uri() == start; }, 10000));
  // The address changes before the load is over, so the requests are compared only after it has
  // finished.
  w.wait_load_finished(5000);
  EXPECT_EQ(srv.requests, (std::vector<std::string>{"/", "/app/orvanel?standalone=1&sv=1.0.0.4"}));

  srv.requests.clear();
  ASSERT_TRUE(w.load_uri(srv.base + "/app/orvanel/framed"));
  // The test waits for something that must not happen, so there is no condition to spin on, only a
  // fixed time in which a wrong return would show.
  w.pump(500);
  // The "/" is the frame loading the launcher. A guard acting inside the frame would add a request
  // for the start address.
  EXPECT_EQ(srv.requests, (std::vector<std::string>{"/app/orvanel/framed", "/"}));
  EXPECT_EQ(w.uri(), srv.base + "/app/orvanel/framed");
  // This shows that the script did run in the frame; without it the test would pass just as well
  // if nothing had been injected there. The frame has the page's own origin, so its window can be
  // read.
  json frame = run("var f = document.getElementById('f').contentWindow;"
                   "return [f.location.pathname, typeof f.__tvScopeTarget, f.__TV_SCOPE_GUARD__];");
  EXPECT_EQ(frame, json::array({"/", "function", true}));
}

// ---- offline page ----

TEST(PagesOffline, ShownForFailuresOnlyAndRetriesOnTheButton) {
  auto& w = WebviewRunner::get();
  // The scripts set here stay in force for the next load, so the offline page is opened with the
  // guard present.
  open_page("none");
  const std::string title = "Talvo-orvanel <&>";
  // Success and a cancelled navigation leave the document alone.
  EXPECT_EQ(offline_page_for({true, 0}, title, kStart), std::nullopt);
  EXPECT_EQ(offline_page_for({false, 14}, title, kStart), std::nullopt);

  // Shown as the window shows it: without a base address.
  const auto shown = offline_page_for({false, 6}, title, kStart);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(w.load_html(*shown, ""));
  EXPECT_EQ(w.uri(), "about:blank");
  EXPECT_EQ(w.take_refused(), std::vector<std::string>{}); // the guard leaves it alone
  // Everything is gathered in one run and compared below; the styles are the computed ones, so
  // they prove that the style sheet was applied and not just included.
  json page = run(
      "var q = function (s) { return document.querySelector(s); };"
      "var cs = function (s, p) { return getComputedStyle(q(s)).getPropertyValue(p); };"
      "return {title: document.title, lang: document.documentElement.lang, dir: document.dir,"
      " h1: q('main > h1').textContent, code: q('main > small').textContent,"
      " icon: q('main > div').textContent, iconSize: cs('main > div', 'font-size'),"
      " button: q('main > button#r').textContent, en: q('main > p.en').textContent,"
      " bg: cs('body', 'background-color'), flex: cs('main', 'flex-direction'),"
      " btnBg: cs('button', 'background-color'), enDir: cs('.en', 'direction'),"
      " children: Array.prototype.map.call(q('main').children, function (e) { return e.tagName; }),"
      " afterMain: q('main').nextElementSibling.tagName};");
  // The title reads back with its <&>, so it was escaped exactly once.
  EXPECT_EQ(page["title"], title);
  EXPECT_EQ(page["lang"], "fa");
  EXPECT_EQ(page["dir"], "rtl");
  EXPECT_EQ(page["h1"], title);
  EXPECT_EQ(page["code"], "کدِ خطا · error 6");
  EXPECT_EQ(page["icon"], "\U0001F4E1");
  EXPECT_EQ(page["iconSize"], "44px");
  EXPECT_EQ(page["button"], "دوباره بکوش · Retry");
  EXPECT_EQ(page["en"], "The Talvo server cannot be reached. Check the internet connection — we "
                        "retry every 10 seconds.");
  EXPECT_EQ(page["bg"], "rgb(11, 18, 32)");
  EXPECT_EQ(page["flex"], "column");
  EXPECT_EQ(page["btnBg"], "rgb(47, 143, 91)");
  EXPECT_EQ(page["enDir"], "ltr");
  EXPECT_EQ(page["children"], json::array({"DIV", "H1", "P", "P", "BUTTON", "SMALL"}));
  // The script looks up the button as it runs, so it has to come after it in the document.
  EXPECT_EQ(page["afterMain"], "SCRIPT");

  run("document.getElementById('r').click();");
  // One entry only: the click retries at once, and the timer's first turn is still to come.
  EXPECT_EQ(w.take_refused(), std::vector<std::string>{kStart});
}

TEST(PagesOffline, RetriesEveryTenSeconds) {
  auto& w = WebviewRunner::get();
  open_page("none");
  // The quotes, backslash and angle brackets would end the script's string or the script element
  // if they were not escaped.
  const std::string retry = kStart + "#\"q\"\\<x>";
  const auto shown = offline_page_for({false, 12}, "t", retry);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(w.load_html(*shown, ""));
  (void)w.take_refused();
  // The clock starts after the load, with the list of earlier navigations emptied.
  auto loaded = std::chrono::steady_clock::now();
  std::vector<std::string> navs;
  ASSERT_TRUE(w.spin_until(
      [&] {
        // take_refused empties the list, so what it gives must be kept, or the address would be
        // lost for the checks below.
        for (auto& n : w.take_refused())
          navs.push_back(n);
        return !navs.empty();
      },
      15000));
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - loaded);
  // The page's timer started while it was loading, a little before this clock, so slightly less
  // than 10 seconds is right. The wait above allows 15, so a late retry is reported with its time.
  EXPECT_GE(waited.count(), 9000);
  EXPECT_LE(waited.count(), 12000);
  // The address as WebKit writes it: the fragment's quotes and angle brackets percent-encoded.
  EXPECT_EQ(navs.front().substr(0, kStart.size() + 1), kStart + "#");
  // The script's own variable still holds the address as given; the percent-encoding comes from
  // the navigation.
  EXPECT_EQ(run("return U;"), retry);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests returns before the webview runner is asked for, so it does not depend on one
  // being available.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  WebviewRunner::get();
  return RUN_ALL_TESTS();
}
