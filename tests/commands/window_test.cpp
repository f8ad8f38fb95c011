// The window commands on real windows under a window manager: sizes and their clamps, centring,
// frame, maximise, full screen, focus and close; further windows by label; a second shell.
#include "tests/commands/fixture.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <talvo/settings.hpp>
#include <vector>

namespace talvo::test {
namespace {

const std::string kPanelUrl(settings::kPanelUrl);

std::string show(const std::optional<Geometry>& g) {
  if (!g) return "(gone)";
  return std::to_string(g->width) + "x" + std::to_string(g->height) + "+" + std::to_string(g->x) +
         "+" + std::to_string(g->y);
}

class CommandsWindow : public CommandsFixture {
protected:
  // The window's client area plus its frame.
  std::optional<Geometry> outer(WindowId w) {
    auto g = x().geometry(w);
    if (!g) return std::nullopt;
    const FrameExtents f = x().frame_extents(w);
    return Geometry{g->x - f.left, g->y - f.top, g->width + f.left + f.right,
                    g->height + f.top + f.bottom};
  }

  // Centred on the work area, frame included; a window larger than the work area keeps its
  // top-left corner, and with it the title bar, on the work area.
  bool centred(WindowId w) {
    auto o = outer(w);
    if (!o) return false;
    const Geometry a = x().work_area();
    auto fits = [](int pos, int size, int start, int room) {
      const int want = size <= room ? start + (room - size) / 2 : start;
      return std::abs(pos - want) <= 3;
    };
    return fits(o->x, o->width, a.x, a.width) && fits(o->y, o->height, a.y, a.height);
  }

  // Waits until the client area is width x height, centred, and neither maximised nor full
  // screen; a failure naming what it is when it does not get there.
  void expect_sized(WindowId w, int width, int height, const std::string& what) {
    const bool ok = wait_until(
        [&] {
          auto g = x().geometry(w);
          return g && g->width == width && g->height == height && centred(w) && !x().maximized(w) &&
                 !x().fullscreen(w);
        },
        10s);
    EXPECT_TRUE(ok) << what << ": want " << width << "x" << height << ", client "
                    << show(x().geometry(w)) << ", outer " << show(outer(w)) << ", work area "
                    << show(x().work_area()) << ", state " << testing::PrintToString(x().state(w));
  }

  // A window opened from the main page under `label`, found on the screen by its title.
  std::optional<WindowId> open_titled(const std::string& as, const std::string& label,
                                      const std::string& title, Json extra = Json::object()) {
    extra["label"] = label;
    extra["title"] = title;
    if (open_from_main(as, extra)["ok"] != true) return std::nullopt;
    auto w = x().wait_for_title(title, 10s);
    EXPECT_TRUE(w) << "no window titled " << title;
    return w;
  }

  Json ctl(const std::string& as, const std::string& op, Json args = Json::object()) {
    args["op"] = op;
    return call(as, "talvo_window_ctl", args);
  }
};

const Json kNull = nullptr;

TEST_F(CommandsWindow, SizeClampsCentresAndLeavesMaximizedAndFullScreen) {
  ASSERT_TRUE(start());
  // A window without the main window's minimum size, so the lower clamp shows.
  const auto w = open_titled("sizer", "talvo-battle-sizer", "sizer");
  ASSERT_TRUE(w);

  struct Row {
    Json args;
    int width, height;
  };
  for (const Row& row : std::vector<Row>{
           {Json::object(), 1280, 800},
           {{{"width", 100}, {"height", 100}}, 320, 240},
           {{{"width", 1000}}, 1000, 800},
           {{{"height", 600}}, 1280, 600},
           {{{"width", -50}, {"height", -1}}, 320, 240},
           {{{"width", nullptr}, {"height", 700.0}}, 1280, 700},
           {{{"width", 640}, {"height", 480}}, 640, 480},
           {{{"width", 10000}, {"height", 5000}}, 7680, 4320},
           {{{"width", 900}, {"height", 600}}, 900, 600},
       }) {
    EXPECT_EQ(ctl("sizer", "size", row.args), answer_value("talvo_window_ctl", kNull));
    expect_sized(*w, row.width, row.height, "size " + row.args.dump());
  }

  // From full screen and from maximised, "size" first leaves that state.
  EXPECT_EQ(ctl("sizer", "fullscreen"), answer_value("talvo_window_ctl", kNull));
  ASSERT_TRUE(wait_until([&] { return x().fullscreen(*w); }, 10s));
  EXPECT_EQ(ctl("sizer", "size", {{"width", 700}, {"height", 500}}),
            answer_value("talvo_window_ctl", kNull));
  expect_sized(*w, 700, 500, "size after full screen");

  EXPECT_EQ(ctl("sizer", "maximize"), answer_value("talvo_window_ctl", kNull));
  ASSERT_TRUE(wait_until([&] { return x().maximized(*w); }, 10s));
  EXPECT_EQ(ctl("sizer", "size"), answer_value("talvo_window_ctl", kNull));
  expect_sized(*w, 1280, 800, "size after maximize");

  // The main window starts maximised and keeps its own minimum of 480 x 360.
  ASSERT_TRUE(x().maximized(main_x()));
  EXPECT_EQ(ctl("main", "size", {{"width", 100}, {"height", 100}}),
            answer_value("talvo_window_ctl", kNull));
  expect_sized(main_x(), 480, 360, "main window size 100 x 100");
}

TEST_F(CommandsWindow, FrameMaximizeFullScreenFrontAndClose) {
  ASSERT_TRUE(start());
  const auto w = open_titled("ops", "talvo-battle-ops", "ops", {{"width", 800}, {"height", 600}});
  ASSERT_TRUE(w);
  ASSERT_TRUE(wait_until([&] { return x().frame_extents(*w).top > 0; }, 10s));
  const FrameExtents framed = x().frame_extents(*w);

  EXPECT_EQ(ctl("ops", "frameless"), answer_value("talvo_window_ctl", kNull));
  EXPECT_TRUE(wait_until(
      [&] {
        const auto f = x().frame_extents(*w);
        return f.left == 0 && f.right == 0 && f.top == 0 && f.bottom == 0;
      },
      10s))
      << "frame " << x().frame_extents(*w).left << "," << x().frame_extents(*w).right << ","
      << x().frame_extents(*w).top << "," << x().frame_extents(*w).bottom;
  EXPECT_EQ(call("ops", "plugin:window|is_decorated"),
            answer_value("plugin:window|is_decorated", false));
  EXPECT_EQ(ctl("ops", "framed"), answer_value("talvo_window_ctl", kNull));
  EXPECT_TRUE(wait_until([&] { return x().frame_extents(*w).top == framed.top; }, 10s));
  EXPECT_EQ(call("ops", "plugin:window|is_decorated"),
            answer_value("plugin:window|is_decorated", true));

  EXPECT_EQ(ctl("ops", "maximize"), answer_value("talvo_window_ctl", kNull));
  EXPECT_TRUE(wait_until([&] { return x().maximized(*w); }, 10s));
  EXPECT_EQ(ctl("ops", "fullscreen"), answer_value("talvo_window_ctl", kNull));
  EXPECT_TRUE(wait_until([&] { return x().fullscreen(*w); }, 10s));
  const Geometry screen = x().screen();
  EXPECT_TRUE(wait_until(
      [&] {
        auto g = x().geometry(*w);
        return g && g->width == screen.width && g->height == screen.height;
      },
      10s))
      << show(x().geometry(*w));
  // No word but "size" leaves those states.
  EXPECT_EQ(ctl("ops", "framed"), answer_value("talvo_window_ctl", kNull));
  EXPECT_EQ(ctl("ops", "front"), answer_value("talvo_window_ctl", kNull));
  EXPECT_TRUE(x().fullscreen(*w));
  EXPECT_EQ(ctl("ops", "size", {{"width", 800}, {"height", 600}}),
            answer_value("talvo_window_ctl", kNull));
  expect_sized(*w, 800, 600, "size after full screen and maximize");

  // "front": the window comes forward and takes the focus from another.
  x().activate(main_x());
  ASSERT_TRUE(wait_until([&] { return x().active_window() == main_x(); }, 10s));
  EXPECT_EQ(ctl("ops", "front"), answer_value("talvo_window_ctl", kNull));
  EXPECT_TRUE(wait_until([&] { return x().active_window() == *w; }, 10s));
  EXPECT_EQ(call("ops", "plugin:window|is_focused"),
            answer_value("plugin:window|is_focused", true));

  // Operation words match exactly.
  for (const std::string& op :
       std::vector<std::string>{"Size", " size", "size ", "", "SIZE", "Close", "maximise",
                                "full screen", "front\n", std::string("size\0", 5)}) {
    EXPECT_EQ(ctl("ops", op), answer_error("talvo_window_ctl", "talvo_window_ctl: unknown op"))
        << testing::PrintToString(op);
  }
  expect_sized(*w, 800, 600, "after the unknown words");

  // "close" takes the window away, and its label with it; the shell runs on.
  (void)driver().post("ops", "await tvInvoke('talvo_window_ctl', {op: 'close'});");
  EXPECT_TRUE(wait_until([&] { return !x().geometry(*w); }, 10s));
  EXPECT_EQ(labels(), std::vector<std::string>{"main"});
  EXPECT_TRUE(x().mapped(main_x()));
}

// Further windows: clamped inner size, default and empty titles, the label rule, the shorter
// init script.
TEST_F(CommandsWindow, OpenWindowSizesTitlesLabelsAndGlobals) {
  ShellProcess* shell = start();
  ASSERT_TRUE(shell);

  const auto small =
      open_titled("small", "talvo-battle-small", "small", {{"width", 100}, {"height", 100}});
  ASSERT_TRUE(small);
  EXPECT_TRUE(wait_until(
      [&] {
        auto g = x().geometry(*small);
        return g && g->width == 480 && g->height == 360;
      },
      10s))
      << show(x().geometry(*small));

  // No title, no size: the maker's name and 1280 x 800.
  std::size_t before = x().find_by_pid(shell->pid()).size();
  open_from_main("plain", {{"label", "talvo-battle-plain"}});
  const auto plain = x().wait_for_title("\xd8\xaa\xd8\xa7\xd9\x84\xd9\x88\xd9\x88", 10s);
  ASSERT_TRUE(plain) << "no window titled with the maker's name";
  EXPECT_TRUE(wait_until(
      [&] {
        auto g = x().geometry(*plain);
        return g && g->width == 1280 && g->height == 800;
      },
      10s))
      << show(x().geometry(*plain));
  // The page sees the panel start address, not its own, and no boot language.
  EXPECT_EQ(run("plain", "return {panel: window.__TV_PANEL_URL, lang: typeof window.__TV_BOOT_LANG,"
                         " has: '__TV_BOOT_LANG' in window, href: location.href};"),
            (Json{{"panel", kPanelUrl},
                  {"lang", "undefined"},
                  {"has", false},
                  {"href", page_url("plain")}}));
  EXPECT_TRUE(server().wait_request(
      [](const HttpRequest& r) {
        return r.host == "app.talvo.example" && r.target == "/app/w?as=plain";
      },
      1s));

  // An empty title stays empty.
  before = x().find_by_pid(shell->pid()).size();
  open_from_main("untitled", {{"label", "talvo-battle-untitled"}, {"title", ""}});
  std::optional<WindowId> untitled;
  ASSERT_TRUE(wait_until(
      [&] {
        auto all = x().find_by_pid(shell->pid());
        if (all.size() <= before) return false;
        untitled = all.back();
        return true;
      },
      10s));
  EXPECT_EQ(x().title(*untitled), "");
  EXPECT_EQ(call("untitled", "plugin:window|title"), answer_value("plugin:window|title", ""));

  // Labels: the characters kept, at most 48, the default when nothing is left. A default label
  // that is taken already brings that window forward instead.
  const std::string sixty(60, 'q');
  struct Row {
    Json label;
    std::string as;
    std::string want;
    bool builds;
  };
  for (const Row& row : std::vector<Row>{
           {"a b/c", "spaced", "abc", true},
           {sixty, "long", std::string(48, 'q'), true},
           {"ab\xc3\xa9"
            "c\xd9\xa1"
            "d-_9\xe2\x80\x8b",
            "mixed", "abcd-_9", true},
           {"", "empty", "talvo-game", true},
           {"///", "others", "talvo-game", false},
           {nullptr, "nolabel", "talvo-game", false},
       }) {
    SCOPED_TRACE(row.label.dump());
    Json args{{"url", page_url(row.as)}, {"label", row.label}};
    EXPECT_EQ(call("main", "talvo_open_window", args), answer_value("talvo_open_window", kNull));
    if (row.builds) {
      EXPECT_TRUE(driver().wait_ready(row.as));
    }
    const auto all = labels();
    EXPECT_EQ(std::count(all.begin(), all.end(), row.want), 1) << testing::PrintToString(all);
  }
  EXPECT_EQ(labels(), (std::vector<std::string>{"abc", "abcd-_9", "main", std::string(48, 'q'),
                                                "talvo-battle-plain", "talvo-battle-small",
                                                "talvo-battle-untitled", "talvo-game"}));
  for (const std::string as : {"others", "nolabel"})
    EXPECT_FALSE(server().wait_request(
        [&](const HttpRequest& r) { return r.target == "/app/w?as=" + as; }, 0ms))
        << as << " was loaded";
}

// The address check comes first and refuses all but https on the panel host; a window that
// bears the label already comes forward unchanged.
TEST_F(CommandsWindow, OpenWindowRefusesOtherAddressesAndKeepsAnExistingWindow) {
  ShellProcess* shell = start();
  ASSERT_TRUE(shell);
  const auto keep =
      open_titled("keep", "talvo-battle-keep", "Keep", {{"width", 600}, {"height", 400}});
  ASSERT_TRUE(keep);
  ASSERT_TRUE(wait_until(
      [&] {
        auto g = x().geometry(*keep);
        return g && g->width == 600 && g->height == 400;
      },
      10s));

  const std::string foreign = "talvo_open_window: foreign host refused";
  const std::string bad = "talvo_open_window: bad address";
  struct Row {
    std::string url;
    std::string error;
  };
  for (const Row& row : std::vector<Row>{
           {"http://app.talvo.example/app/w?as=http", foreign},
           {"https://other.example/app/w?as=other", foreign},
           {"https://pexa.talvo.example/app/w?as=pexa", foreign},
           {"https://talvo.example/app/w?as=maker", foreign},
           {"https://app.talvo.example.other.example/app/w?as=suffix", foreign},
           {"https://xapp.talvo.example/app/w?as=prefix", foreign},
           {"file:///etc/passwd", foreign},
           {"javascript:alert(1)", foreign},
           {"data:text/html,<p>x</p>", foreign},
           {"wss://app.talvo.example/", foreign},
           {"app.talvo.example/app/w?as=relative", bad},
           {"/app/w?as=path", bad},
           {"", bad},
           {"https://", bad},
           {"https://app.talvo.example:99999/", bad},
           {"https://exa mple.com/", bad},
       }) {
    // The label names the open window: the check still comes first.
    EXPECT_EQ(call("main", "talvo_open_window", {{"url", row.url}, {"label", "talvo-battle-keep"}}),
              answer_error("talvo_open_window", row.error))
        << row.url;
    EXPECT_EQ(call("main", "talvo_open_window", {{"url", row.url}, {"label", "fresh"}}),
              answer_error("talvo_open_window", row.error))
        << row.url;
  }
  EXPECT_EQ(labels(), (std::vector<std::string>{"main", "talvo-battle-keep"}));
  EXPECT_EQ(x().find_by_pid(shell->pid()).size(), 2u);
  EXPECT_FALSE(server().wait_request(
      [](const HttpRequest& r) {
        return (r.host != "app.talvo.example" && r.host != "x.talvo.example") ||
               r.target.find("as=keep2") != std::string::npos;
      },
      0ms));

  // Upper-case scheme and host are the panel host as the parser writes it.
  EXPECT_EQ(
      call("main", "talvo_open_window",
           {{"url", "HTTPS://APP.TALVO.EXAMPLE/app/w?as=caps"}, {"label", "talvo-battle-caps"}}),
      answer_value("talvo_open_window", kNull));
  EXPECT_TRUE(driver().wait_ready("caps"));
  // Another port on the panel host passes the check (nothing serves it here).
  EXPECT_EQ(call("main", "talvo_open_window",
                 {{"url", "https://app.talvo.example:8443/app/w?as=port"}, {"label", "port"}}),
            answer_value("talvo_open_window", kNull));

  // The existing label: forward, but neither navigated, resized nor retitled.
  x().activate(main_x());
  ASSERT_TRUE(wait_until([&] { return x().active_window() == main_x(); }, 10s));
  EXPECT_EQ(call("main", "talvo_open_window",
                 {{"url", page_url("keep2")},
                  {"label", "talvo-battle-keep"},
                  {"title", "Other"},
                  {"width", 900},
                  {"height", 700}}),
            answer_value("talvo_open_window", kNull));
  EXPECT_TRUE(wait_until([&] { return x().active_window() == *keep; }, 10s));
  std::this_thread::sleep_for(500ms); // time for a wrong resize or load to show
  EXPECT_EQ(x().title(*keep), "Keep");
  const auto g = x().geometry(*keep);
  ASSERT_TRUE(g);
  EXPECT_EQ(std::pair(g->width, g->height), std::pair(600, 400));
  EXPECT_EQ(run("keep", "return location.href;"), page_url("keep"));
  EXPECT_FALSE(server().wait_request(
      [](const HttpRequest& r) { return r.target.find("as=keep2") != std::string::npos; }, 0ms));
  EXPECT_EQ(labels(),
            (std::vector<std::string>{"main", "port", "talvo-battle-caps", "talvo-battle-keep"}));
}

// Two overlapping calls for one new label make one window: either the second finds the first's
// window, or the shell refuses the duplicate label.
TEST_F(CommandsWindow, OverlappingOpensMakeOneWindow) {
  ShellProcess* shell = start();
  ASSERT_TRUE(shell);
  for (int round = 0; round < 3; ++round) {
    const std::string label = "twin" + std::to_string(round);
    const std::string title = "Twin " + std::to_string(round);
    const Json both = run("main", "const a = {url: " + js(page_url(label)) +
                                      ", label: " + js(label) + ", title: " + js(title) +
                                      "};"
                                      "return await Promise.all([tvInvoke('talvo_open_window', a),"
                                      " tvInvoke('talvo_open_window', a)]);");
    SCOPED_TRACE(both.dump());
    ASSERT_TRUE(both.is_array());
    int built = 0;
    for (const auto& r : both) {
      if (r["ok"] == true) {
        EXPECT_EQ(r["value"], kNull);
        ++built;
      } else {
        EXPECT_NE(r["error"].get<std::string>().find(label), std::string::npos);
      }
    }
    EXPECT_GE(built, 1);
    EXPECT_TRUE(x().wait_for_title(title, 10s));
    std::this_thread::sleep_for(300ms);
    const auto all = labels();
    EXPECT_EQ(std::count(all.begin(), all.end(), label), 1);
    int titled = 0;
    for (WindowId w : x().find_by_pid(shell->pid()))
      titled += x().title(w) == title;
    EXPECT_EQ(titled, 1);
  }
}

// The processes whose parent is `pid`.
std::vector<int> children_of(int pid) {
  std::vector<int> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const int p = std::atoi(e->d_name);
    if (p <= 0) continue;
    const std::string stat = read_text("/proc/" + std::to_string(p) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char st = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &st, &ppid) == 2 && ppid == pid)
      out.push_back(p);
  }
  closedir(d);
  return out;
}

// The shell's children that are the shell program itself, not WebKit's helpers.
std::vector<int> shell_children(int pid) {
  std::vector<int> out;
  for (int c : children_of(pid)) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(c) + "/exe", ec);
    if (!ec && std::filesystem::equivalent(exe, shell_binary(), ec)) out.push_back(c);
  }
  return out;
}

TEST_F(CommandsWindow, OpenAppWindowStartsASecondShellOnTheAddress) {
  // The second shell's page reports what it got instead of following the driver.
  server().handle("/app/orvanel", [main = driven_page()](const HttpRequest& req) {
    HttpResponse res;
    res.body = req.target.find("x=1") != std::string::npos
                   ? panel_page("tvReport({tag: 'second', href: location.href,"
                                " panel: window.__TV_PANEL_URL});",
                                "#8b008b")
                   : main;
    return res;
  });
  ShellProcess* shell = start();
  ASSERT_TRUE(shell);

  for (const auto& [url, error] : std::vector<std::pair<std::string, std::string>>{
           {"nope", "bad address"},
           {"https://app.talvo.example:99999/", "bad address"},
           {"http://app.talvo.example/app/orvanel?x=1", "foreign host refused"},
           {"https://other.example/app/orvanel?x=1", "foreign host refused"},
           {"https://pexa.talvo.example/app/orvanel?x=1", "foreign host refused"},
       }) {
    EXPECT_EQ(call("main", "talvo_open_app_window", {{"url", url}}),
              answer_error("talvo_open_app_window", error))
        << url;
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(shell_children(shell->pid()).empty()) << "a refused call started a shell";

  EXPECT_EQ(call("main", "talvo_open_app_window",
                 {{"url", "https://app.talvo.example:443/app/orvanel?x=1"}}),
            answer_value("talvo_open_app_window", kNull));
  std::vector<int> second;
  ASSERT_TRUE(wait_until([&] { return !(second = shell_children(shell->pid())).empty(); }, 10s));
  ASSERT_EQ(second.size(), 1u);
  const auto argv = process_cmdline(second[0]);
  ASSERT_EQ(argv.size(), 2u) << testing::PrintToString(argv);
  EXPECT_EQ(argv[1], "https://app.talvo.example/app/orvanel?x=1");

  // It opens its own main window there.
  const auto req = server().wait_request(
      [](const HttpRequest& r) {
        return r.path == "/app/orvanel" && r.target == "/app/orvanel?x=1";
      },
      40s);
  ASSERT_TRUE(req) << shell->stderr_text();
  EXPECT_EQ(req->host, "app.talvo.example");
  EXPECT_TRUE(x().wait_for_pid(second[0], 40s));
  const auto r = server().wait_report("second", 40s);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["href"], "https://app.talvo.example/app/orvanel?x=1");
  EXPECT_EQ((*r)["panel"], "https://app.talvo.example/app/orvanel?x=1");
  // The first shell runs on, with its one window.
  EXPECT_EQ(labels(), std::vector<std::string>{"main"});
}

} // namespace
} // namespace talvo::test
