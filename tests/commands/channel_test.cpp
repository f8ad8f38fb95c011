// The command channel in the real shell: which keys pass the check from which window and
// page, what the dispatch answers, argument errors, subframes and forged messages, a burst.
#include "tests/commands/fixture.hpp"

#include <gtest/gtest.h>
#include <string>
#include <talvo/settings.hpp>
#include <unistd.h>
#include <vector>

namespace talvo::test {
namespace {

class CommandsChannel : public CommandsFixture {};

// How a key's answer is judged in the main window.
enum class Expect {
  Value,    // resolves with `value`
  Error,    // rejects with exactly `text`
  ArgError, // the shell's argument error naming `text` (the argument) and the command
  Answered, // any answer of the command itself: neither the refusal nor "not found"
};

struct KeyRow {
  std::string key;
  Json args;
  Expect expect;
  Json value = nullptr;
  std::string text;
};

std::string not_found(const std::string& key) {
  return "Command " + key + " not found";
}

void check_row(const KeyRow& row, const Json& got) {
  SCOPED_TRACE(row.key + " " + row.args.dump() + " -> " + got.dump());
  const std::string error = got.value("error", std::string());
  EXPECT_NE(error, acl_refusal(row.key));
  switch (row.expect) {
  case Expect::Value:
    EXPECT_EQ(got, answer_value(row.key, row.value));
    break;
  case Expect::Error:
    EXPECT_EQ(got, answer_error(row.key, row.text));
    break;
  case Expect::ArgError:
    EXPECT_EQ(got["ok"], false);
    EXPECT_NE(error.find("`" + row.text + "`"), std::string::npos);
    EXPECT_NE(error.find(row.key), std::string::npos);
    break;
  case Expect::Answered:
    EXPECT_NE(error, not_found(row.key));
    EXPECT_NE(error, "(no answer)");
    break;
  }
}

// The main window on the panel host reaches every own key and the core keys; the dispatch
// then answers by exact name. No D-Bus: the sign-in commands find no store to touch.
TEST_F(CommandsChannel, MainWindowPassesEveryOwnKeyAndCoreKeys) {
  FakePrograms fake;
  fake.add("which", "exit 1"); // no speech program: nothing speaks during the sweep
  ShellProcess* shell = start({.fake_bin = fake.dir(), .pass_dbus = false});
  ASSERT_TRUE(shell);

  const std::vector<KeyRow> own = {
      {"pexa_devtools", {}, Expect::Error, nullptr, not_found("pexa_devtools")},
      {"pexa_private_window", {}, Expect::Error, nullptr, not_found("pexa_private_window")},
      {"pexa_set_options", {}, Expect::Error, nullptr, not_found("pexa_set_options")},
      {"talvo_app_ready", {}, Expect::Value},
      {"talvo_gate_open", {}, Expect::Value},
      {"talvo_gate_show", {}, Expect::Value},
      {"talvo_open_app_window", {}, Expect::ArgError, nullptr, "url"},
      {"talvo_open_window", {}, Expect::ArgError, nullptr, "url"},
      {"talvo_update_begin", {}, Expect::ArgError, nullptr, "filename"},
      {"talvo_update_chunk", {}, Expect::ArgError, nullptr, "data"},
      {"talvo_update_install", {}, Expect::Answered},
      {"talvo_window_ctl", {}, Expect::ArgError, nullptr, "op"},
      {"tts_available", {}, Expect::Value, false},
      {"tts_speak", {}, Expect::ArgError, nullptr, "text"},
      {"tts_stop", {}, Expect::Value},
      // Without a credential store the sign-in commands have nothing to change.
      {"talvo_signin_mint", {}, Expect::ArgError, nullptr, "access"},
      {"talvo_signin_share", {}, Expect::ArgError, nullptr, "ticket"},
      {"talvo_signin_state", {}, Expect::Value, {{"signed_in", false}}},
      {"talvo_signin_forget", {}, Expect::Answered},
  };
  // Core keys of every plugin; those this platform cannot serve answer their own error.
  const std::vector<KeyRow> core = {
      {"plugin:app|version", {}, Expect::Value, "1.0.0"},
      {"plugin:app|name", {}, Expect::Value, "Talvo-orvanel"},
      {"plugin:app|identifier", {}, Expect::Value, std::string(settings::kIdentifier)},
      {"plugin:app|shell_version", {}, Expect::Answered},
      {"plugin:app|bundle_type", {}, Expect::Answered},
      {"plugin:app|supports_multiple_windows", {}, Expect::Answered},
      {"plugin:app|register_listener", {}, Expect::Answered},
      {"plugin:app|remove_listener", {}, Expect::Answered},
      {"plugin:window|title", {}, Expect::Value, "Orvanel"},
      {"plugin:window|is_decorated", {}, Expect::Value, true},
      {"plugin:window|get_all_windows", {}, Expect::Value, Json::array({"main"})},
      {"plugin:window|inner_size", {}, Expect::Answered},
      {"plugin:window|current_monitor", {}, Expect::Answered},
      {"plugin:webview|get_all_webviews", {}, Expect::Answered},
      {"plugin:path|basename", {{"path", "/a/b.txt"}}, Expect::Value, "b.txt"},
      {"plugin:path|join", {{"paths", {"a", "b"}}}, Expect::Value, "a/b"},
      {"plugin:event|emit", {}, Expect::ArgError, nullptr, "event"},
      {"plugin:menu|new", {}, Expect::Answered},
      {"plugin:tray|new", {}, Expect::Answered},
      {"plugin:image|new", {}, Expect::Answered},
      {"plugin:resources|close", {}, Expect::Answered},
  };
  for (const auto* rows : {&own, &core})
    for (const auto& row : *rows)
      check_row(row, call("main", row.key, row.args));

  // Names the tables do not hold, byte for byte: the refusal, never the dispatch.
  for (const std::string& key : std::vector<std::string>{
           "Talvo_app_ready", "TALVO_APP_READY", "talvo_app_ready ", " talvo_app_ready",
           "talvo_app", "talvo_app_ready_", "tts-stop", "plugin:window|set_size",
           "plugin:window|close", "plugin:webview|print", "plugin:webview|clear_all_browsing_data",
           "plugin:App|version", "plugin:app|Version", "plugin:app|version ", "plugin:app", ""}) {
    EXPECT_EQ(call("main", key), answer_error(key, acl_refusal(key)))
        << "key " << testing::PrintToString(key);
  }

  // event.listen, then an emit reaches the listener with its payload parsed.
  const Json heard = run("main", R"JS(
    const got = new Promise((resolve) => {
      window.__TALVO_SHELL__.event.listen('tv-ping', (e) => resolve(e)).catch((e) => resolve({listenError: tvErrorText(e)}));
    });
    await new Promise((r) => setTimeout(r, 100));
    await window.__TALVO_SHELL__.event.emit('tv-ping', {n: 7, s: 'ok'});
    return await Promise.race([got, new Promise((r) => setTimeout(() => r('no event'), 5000))]);
  )JS");
  EXPECT_EQ(heard["event"], "tv-ping") << heard.dump();
  EXPECT_EQ(heard["payload"], (Json{{"n", 7}, {"s", "ok"}}));
  EXPECT_TRUE(heard["id"].is_number()) << heard.dump();

  // The gate answered null and left the window on the screen.
  EXPECT_TRUE(x().mapped(main_x()));
  EXPECT_EQ(run("main", "return location.href;"), std::string(settings::kPanelUrl));

  // Last, as it takes the page to the panel start address afresh: its answer goes with the old
  // page, so the reload is what shows that it passed and ran.
  const int seq = driver().post("main", "return await tvInvoke('talvo_signin_forget_here', {});");
  EXPECT_TRUE(wait_until(
      [&] {
        if (auto r = driver().wait_step(seq, 0ms)) {
          check_row({"talvo_signin_forget_here", {}, Expect::Answered}, (*r)["value"]);
          return true;
        }
        return server().wait_reports("ready:main", 2, 0ms).size() == 2;
      },
      30s))
      << "talvo_signin_forget_here neither answered nor reloaded the page";
}

// The name is the whole text the page sent: one with a NUL inside is no key of the table,
// not the command in front of the NUL.
TEST_F(CommandsChannel, NameWithNulIsNoKey) {
  ASSERT_TRUE(start());
  for (const std::string& key :
       {std::string("talvo_app_ready\0x", 17), std::string("plugin:app|version\0", 19)}) {
    EXPECT_EQ(call("main", key), answer_error(key, acl_refusal(key)))
        << "key " << testing::PrintToString(key);
  }
}

// A refused argument answers the shell's argument error and runs nothing of the command: no
// speech program, no installer file. The same calls with good arguments do run.
TEST_F(CommandsChannel, ArgumentErrorsRunNothing) {
  FakePrograms fake;
  fake.add_recorder("which", "/usr/bin/spd-say\n");
  fake.add_recorder("spd-say");
  TempDir tmp("talvo-commands-tmp");
  ShellProcess* shell = start({.fake_bin = fake.dir(), .env = {{"TMPDIR", tmp.path().string()}}});
  ASSERT_TRUE(shell);
  const std::string file = "setup-" + std::to_string(getpid()) + ".deb";

  struct Row {
    std::string cmd;
    Json args;
    std::string arg;
  };
  for (const Row& row : std::vector<Row>{
           {"tts_speak", Json::object(), "text"},
           {"tts_speak", {{"text", nullptr}}, "text"},
           {"tts_speak", {{"text", 5}}, "text"},
           {"tts_speak", {{"text", "hi"}, {"lang", 3}}, "lang"},
           {"tts_speak", {{"text", "hi"}, {"rate", "fast"}}, "rate"},
           {"talvo_update_begin", {{"filename", file}, {"total", 2.5}}, "total"},
           {"talvo_update_begin", {{"filename", file}, {"total", -1}}, "total"},
           {"talvo_update_begin", {{"filename", file}, {"total", "10"}}, "total"},
           {"talvo_update_begin", {{"filename", 7}, {"total", 10}}, "filename"},
           {"talvo_window_ctl", {{"op", "size"}, {"width", "100"}}, "width"},
           {"talvo_open_window", {{"url", page_url("x")}, {"label", 5}}, "label"},
       }) {
    const Json got = call("main", row.cmd, row.args);
    SCOPED_TRACE(row.cmd + " " + row.args.dump() + " -> " + got.dump());
    EXPECT_EQ(got["ok"], false);
    const std::string error = got.value("error", std::string());
    EXPECT_NE(error.find("`" + row.arg + "`"), std::string::npos);
    EXPECT_NE(error.find(row.cmd), std::string::npos);
  }
  // Raw bytes in place of named arguments are refused at the first argument.
  const Json raw = run("main", "return await tvInvoke('tts_speak', new Uint8Array([104, 105]));");
  EXPECT_EQ(raw["ok"], false) << raw.dump();
  EXPECT_NE(raw.value("error", std::string()).find("`text`"), std::string::npos) << raw.dump();

  // Nothing ran: no probe for the speech program, no speech, no file, no window.
  EXPECT_EQ(read_text(fake.calls("which")), "");
  EXPECT_EQ(read_text(fake.calls("spd-say")), "");
  EXPECT_FALSE(std::filesystem::exists(shell->home() / "runtime" / "talvo-update" / file));
  EXPECT_EQ(labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(x().find_by_pid(shell->pid()).size(), 1u);

  // Good arguments run: speech starts, and total missing or null means 0.
  EXPECT_EQ(call("main", "tts_speak", {{"text", "hi"}}), answer_value("tts_speak", nullptr));
  EXPECT_TRUE(wait_until([&] { return !read_text(fake.calls("spd-say")).empty(); }, 5s));
  const Json begun = call("main", "talvo_update_begin", {{"filename", file}, {"total", nullptr}});
  EXPECT_EQ(begun, answer_value("talvo_update_begin",
                                (shell->home() / "runtime" / "talvo-update" / file).string()));
}

// The label decides: a window under the default label, or one whose label only looks like an
// admitted one, is refused every key; talvo-battle-*, private-* are admitted, and the
// own-page commands then answer their own refusal there.
TEST_F(CommandsChannel, WindowLabelDecidesAccess) {
  ShellProcess* shell = start();
  ASSERT_TRUE(shell);
  open_from_main("game", {{"title", "game"}}); // the default label talvo-game
  open_from_main("upper", {{"label", "Main"}, {"title", "upper"}});
  open_from_main("longer", {{"label", "mainx"}, {"title", "longer"}});
  open_from_main("battle", {{"label", "talvo-battle-x"}, {"title", "battle"}});
  open_from_main("bare", {{"label", "talvo-battle-"}, {"title", "bare"}});
  open_from_main("private", {{"label", "private-p"}, {"title", "private"}});
  EXPECT_EQ(labels(), (std::vector<std::string>{"Main", "main", "mainx", "private-p",
                                                "talvo-battle-", "talvo-battle-x", "talvo-game"}));

  const std::vector<std::string> keys = {"pexa_devtools",
                                         "talvo_app_ready",
                                         "talvo_gate_open",
                                         "talvo_gate_show",
                                         "talvo_open_app_window",
                                         "talvo_open_window",
                                         "talvo_signin_forget",
                                         "talvo_signin_forget_here",
                                         "talvo_signin_mint",
                                         "talvo_signin_share",
                                         "talvo_signin_state",
                                         "talvo_update_begin",
                                         "talvo_update_chunk",
                                         "talvo_update_install",
                                         "talvo_window_ctl",
                                         "tts_available",
                                         "tts_speak",
                                         "tts_stop",
                                         "plugin:app|version",
                                         "plugin:app|name",
                                         "plugin:event|listen",
                                         "plugin:event|emit",
                                         "plugin:event|unlisten",
                                         "plugin:window|title",
                                         "plugin:window|get_all_windows",
                                         "plugin:path|join"};
  for (const std::string as : {"game", "upper", "longer"}) {
    // All keys in one step: many windows share few connections to the driver.
    Json calls = Json::array();
    for (const auto& key : keys)
      calls.push_back(Json::array({key, Json::object()}));
    const Json got = run(as, "return await tvInvokeAll(" + js(calls) + ");");
    ASSERT_EQ(got.size(), keys.size()) << got.dump();
    for (std::size_t i = 0; i < keys.size(); ++i)
      EXPECT_EQ(got[i], answer_error(keys[i], acl_refusal(keys[i]))) << "in " << as;
    // The page API's own listen goes the same way.
    EXPECT_EQ(run(as, "try { await window.__TALVO_SHELL__.event.listen('x', () => {}); "
                      "return 'listening'; } catch (e) { return tvErrorText(e); }"),
              acl_refusal("plugin:event|listen"))
        << "in " << as;
  }

  for (const std::string as : {"battle", "bare", "private"}) {
    SCOPED_TRACE(as);
    EXPECT_EQ(call(as, "plugin:app|version"), answer_value("plugin:app|version", "1.0.0"));
    EXPECT_EQ(call(as, "talvo_app_ready"),
              answer_error("talvo_app_ready", "ready: not the application's own page"));
    EXPECT_EQ(call(as, "talvo_gate_show"),
              answer_error("talvo_gate_show", "gate: not the application's own page"));
    EXPECT_EQ(call(as, "talvo_gate_open"),
              answer_error("talvo_gate_open", "gate: not the application's own page"));
    EXPECT_EQ(call(as, "talvo_window_ctl", {{"op", "nope"}}),
              answer_error("talvo_window_ctl", "talvo_window_ctl: unknown op"));
    EXPECT_EQ(call(as, "pexa_devtools"), answer_error("pexa_devtools", not_found("pexa_devtools")));
    EXPECT_EQ(
        run(as, "await window.__TALVO_SHELL__.event.listen('x', () => {}); return 'listening';"),
        "listening");
  }
  // The main window is still the own page.
  EXPECT_EQ(call("main", "talvo_app_ready"), answer_value("talvo_app_ready", nullptr));
}

// A cross-origin subframe gets no page API, cannot reach its parent's, and a message it forges
// to the channel is refused before any check or command.
TEST_F(CommandsChannel, CrossOriginFramesCannotCall) {
  server().page("/frame", panel_page(R"JS(
    (async () => {
      const who = new URLSearchParams(location.search).get('who');
      const out = {tag: 'frame:' + who, origin: location.origin,
                   api: typeof window.__TALVO_SHELL__,
                   dispatch: typeof window.__TALVO_SHELL_DISPATCH__};
      try { out.parentApi = typeof window.parent.__TALVO_SHELL__; }
      catch (e) { out.parentApi = 'blocked'; }
      const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.talvo;
      out.handler = !!h;
      out.forged = [];
      if (h) {
        for (const m of [{c: 'talvo_app_ready', a: '{}', r: false},
                         {k: '', c: 'talvo_app_ready', a: '{}', r: false},
                         {k: '0123456789abcdef0123456789abcdef', c: 'plugin:app|version', a: '{}', r: false},
                         {k: null, c: 'talvo_window_ctl', a: '{"op":"close"}', r: false},
                         'talvo_app_ready']) {
          try { out.forged.push({ok: true, value: await h.postMessage(m)}); }
          catch (e) { out.forged.push({ok: false, error: tvErrorText(e)}); }
        }
      }
      tvReport(out);
    })();
  )JS",
                                     "#ff8c00"));
  ShellProcess* shell = start();
  ASSERT_TRUE(shell);
  run("main", R"JS(
    for (const src of ['https://pexa.talvo.example/frame?who=pexa',
                       'https://other.example/frame?who=other']) {
      const f = document.createElement('iframe');
      f.src = src;
      document.body.appendChild(f);
    }
  )JS");
  const std::string refused = "call refused: it does not come from the window's own page";
  for (const std::string who : {"pexa", "other"}) {
    SCOPED_TRACE(who);
    const auto r = server().wait_report("frame:" + who, 30s);
    ASSERT_TRUE(r) << shell->stderr_text();
    EXPECT_EQ((*r)["api"], "undefined");
    EXPECT_EQ((*r)["dispatch"], "undefined");
    EXPECT_EQ((*r)["parentApi"], "blocked");
    // Where the frame can post at all, each forgery is answered with the refusal (a bare string
    // is no envelope of the page API either).
    const Json& forged = (*r)["forged"];
    for (std::size_t i = 0; i < forged.size(); ++i) {
      const Json& f = forged[i];
      SCOPED_TRACE(f.dump());
      ASSERT_EQ(f["ok"], true);
      const Json env = Json::parse(f["value"].get<std::string>(), nullptr, false);
      EXPECT_EQ(env, (Json{{"ok", false}, {"e", refused}}));
    }
  }
  // Nothing of it reached a command: the window is still here, alone, on its page.
  EXPECT_TRUE(x().mapped(main_x()));
  EXPECT_EQ(labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(call("main", "talvo_app_ready"), answer_value("talvo_app_ready", nullptr));
}

// Thousands of calls at once, inline and task commands, refusals and unknown names mixed:
// every one gets its own answer and the window keeps answering afterwards.
TEST_F(CommandsChannel, BurstOfCallsAllAnswer) {
  ShellProcess* shell = start();
  ASSERT_TRUE(shell);
  const Json r = run("main", R"JS(
    const invoke = window.__TALVO_SHELL__.core.invoke;
    const kinds = [
      ['plugin:app|version', {}, true, '1.0.0'],
      ['talvo_app_ready', {}, true, null],
      ['nope', {}, false, 'Command nope not allowed by ACL'],
      ['pexa_devtools', {}, false, 'Command pexa_devtools not found'],
      ['talvo_window_ctl', {op: 'bogus'}, false, 'talvo_window_ctl: unknown op'],
    ];
    const t0 = performance.now();
    const calls = [];
    for (let i = 0; i < 5000; i++) {
      const [cmd, args, ok, want] = kinds[i % kinds.length];
      calls.push(invoke(cmd, args).then((v) => ok && v === want, (e) => !ok && e === want));
    }
    const results = await Promise.all(calls);
    const ms = performance.now() - t0;
    const t1 = performance.now();
    const after = await invoke('plugin:app|version', {});
    return {right: results.filter((x) => x).length, ms, after, afterMs: performance.now() - t1};
  )JS",
                     90s);
  EXPECT_EQ(r["right"], 5000) << r.dump();
  EXPECT_EQ(r["after"], "1.0.0");
  EXPECT_LT(r["afterMs"].get<double>(), 2000.0);
  RecordProperty("burst_ms", std::to_string(r.value("ms", 0.0)));
  std::printf("5000 calls answered in %.0f ms\n", r.value("ms", 0.0));
  EXPECT_TRUE(x().mapped(main_x()));
  EXPECT_FALSE(shell->wait_exit(0ms));
}

} // namespace
} // namespace talvo::test
