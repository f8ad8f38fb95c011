// The real shell from start to a painted window: the start address it opens, the page globals
// its init script sets, the title by locale, the boot language from `reg`, the window's size
// rules under a window manager, and what the window shows.
#include "tests/support/files.hpp"
#include "tests/support/panel_server.hpp"
#include "tests/support/shell_fixture.hpp"

#include <gtest/gtest.h>
#include <string>
#include <talvo/settings.hpp>

namespace talvo::test {
namespace {

const std::string kPanelUrl(settings::kPanelUrl);
const std::string kPanelTarget = "/app/orvanel?standalone=1&sv=1.0.0.4";

// Reports the two globals of the init script, with their types so that a null or a missing
// global cannot pass for a text.
constexpr std::string_view kGlobalsScript = R"JS(
tvReport({tag: 'globals', href: location.href,
          panel: window.__TV_PANEL_URL, panelType: typeof window.__TV_PANEL_URL,
          lang: window.__TV_BOOT_LANG, langType: typeof window.__TV_BOOT_LANG});
)JS";
constexpr Rgb kPageColour{0x1e, 0x90, 0xff}; // panel_page's default background

class WindowStartup : public ShellFixture {
protected:
  void SetUp() override {
    ShellFixture::SetUp();
    if (HasFatalFailure()) return;
    server().page("/app/orvanel", panel_page(kGlobalsScript));
  }

  // The globals report of the page, or a failure naming what the shell wrote.
  Json globals(ShellProcess& shell) {
    auto r = server().wait_report("globals", 40s);
    if (!r) {
      ADD_FAILURE() << "the page reported nothing; shell standard error:\n" << shell.stderr_text();
      return Json::object();
    }
    EXPECT_EQ((*r)["panelType"], "string");
    EXPECT_EQ((*r)["langType"], "string");
    return *r;
  }
};

TEST_F(WindowStartup, NoArgumentOpensThePanelMaximizedAndPaintsIt) {
  ShellProcess* shell = launch();
  ASSERT_TRUE(shell);
  const auto w = main_window(*shell);
  ASSERT_TRUE(w);
  EXPECT_EQ(x().title(*w), "Orvanel");
  EXPECT_TRUE(wait_until([&] { return x().maximized(*w); }, 10s))
      << "state: " << testing::PrintToString(x().state(*w));

  const auto req =
      server().wait_request([](const HttpRequest& r) { return r.path == "/app/orvanel"; }, 40s);
  ASSERT_TRUE(req) << shell->stderr_text();
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->host, "app.talvo.example");
  EXPECT_EQ(req->target, kPanelTarget);

  const Json g = globals(*shell);
  EXPECT_EQ(g["panel"], kPanelUrl);
  EXPECT_EQ(g["lang"], ""); // no `reg` on this PATH
  EXPECT_EQ(g["href"], kPanelUrl);

  // Maximized fills the work area, less the frame.
  const auto area = x().work_area();
  const auto frame = x().frame_extents(*w);
  const auto geo = x().geometry(*w);
  ASSERT_TRUE(geo);
  EXPECT_EQ(geo->width, area.width - frame.left - frame.right);
  EXPECT_EQ(geo->height, area.height - frame.top - frame.bottom);

  // The page's colour fills the client area once WebKit has painted it.
  Image last;
  const bool painted = wait_until(
      [&] {
        auto img = x().capture(*w);
        if (!img) return false;
        last = std::move(*img);
        return last.share_of(kPageColour, {0, 0, last.width, last.height}) > 0.98;
      },
      15s);
  auto shot = x().screenshot("main-window", *w);
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_TRUE(painted) << "share of the page colour: "
                       << last.share_of(kPageColour, {0, 0, last.width, last.height});
  EXPECT_EQ(shot->pixel(shot->width / 2, shot->height / 2), kPageColour);
}

TEST_F(WindowStartup, UnmaximizedInnerSizeAndMinimum) {
  ShellProcess* shell = launch();
  ASSERT_TRUE(shell);
  const auto w = main_window(*shell);
  ASSERT_TRUE(w);
  ASSERT_TRUE(wait_until([&] { return x().maximized(*w); }, 10s));
  // Size requests only mean something once the page is up and the window has settled.
  ASSERT_TRUE(server().wait_report("globals", 40s)) << shell->stderr_text();

  x().set_maximized(*w, false);
  std::optional<Geometry> geo;
  EXPECT_TRUE(wait_until(
      [&] {
        geo = x().geometry(*w);
        return !x().maximized(*w) && geo && geo->width == 1280 && geo->height == 800;
      },
      10s))
      << "inner size "
      << (geo ? std::to_string(geo->width) + "x" + std::to_string(geo->height) : "unknown");
  EXPECT_EQ(x().min_size_hint(*w), (std::pair{480, 360}));

  // A user dragging the border down to 100 x 100 stops at the minimum.
  x().resize(*w, 100, 100);
  EXPECT_TRUE(wait_until(
      [&] {
        geo = x().geometry(*w);
        return geo && geo->width == 480 && geo->height == 360;
      },
      10s))
      << "inner size "
      << (geo ? std::to_string(geo->width) + "x" + std::to_string(geo->height) : "unknown");
  // And it grows again when asked.
  x().resize(*w, 900, 700);
  EXPECT_TRUE(wait_until(
      [&] {
        geo = x().geometry(*w);
        return geo && geo->width == 900 && geo->height == 700;
      },
      10s));
}

// The stub page of the own origin: an empty white document, and no request to any server.
TEST_F(WindowStartup, UpperCaseSchemeShowsTheEmbeddedStubPage) {
  ShellProcess* shell = launch({.args = {"HTTPS://APP.TALVO.EXAMPLE/app/orvanel"}});
  ASSERT_TRUE(shell);
  const auto w = main_window(*shell);
  ASSERT_TRUE(w);
  EXPECT_EQ(x().title(*w), "Orvanel");
  const Rgb white{255, 255, 255};
  Image last;
  const bool blank = wait_until(
      [&] {
        auto img = x().capture(*w);
        if (!img) return false;
        last = std::move(*img);
        return last.share_of(white, {0, 0, last.width, last.height}) > 0.99;
      },
      15s);
  // Give a late navigation the time to show up at the server.
  std::this_thread::sleep_for(2s);
  (void)x().screenshot("stub-page", *w);
  EXPECT_TRUE(blank) << "share of white: " << last.share_of(white, {0, 0, last.width, last.height});
  EXPECT_TRUE(server().requests().empty())
      << "first request: " << server().requests().front().target;
  EXPECT_FALSE(shell->wait_exit(0ms)) << "the shell ended";
}

// The first argument: accepted exactly as typed when it is https on the panel host, else the
// panel start address. The page reads the start address back through the init script.
struct AddressRow {
  const char* name;
  std::string arg;
  std::string start;  // expected __TV_PANEL_URL
  std::string target; // expected request target at the server
};

void PrintTo(const AddressRow& row, std::ostream* os) {
  *os << row.name;
}

class WindowStartAddress : public WindowStartup, public testing::WithParamInterface<AddressRow> {};

TEST_P(WindowStartAddress, PageReadsTheStartAddressBack) {
  const AddressRow& row = GetParam();
  ShellProcess* shell = launch({.args = {row.arg}});
  ASSERT_TRUE(shell);
  ASSERT_TRUE(main_window(*shell));
  const auto req =
      server().wait_request([](const HttpRequest& r) { return r.path == "/app/orvanel"; }, 40s);
  ASSERT_TRUE(req) << shell->stderr_text();
  EXPECT_EQ(req->target, row.target);
  EXPECT_EQ(globals(*shell)["panel"], row.start);
}

const std::string kTricky =
    "https://app.talvo.example/app/orvanel?q=\"a\\b'c\"&t=</script><script>x()</script>";
const std::string kFolded =
    "https://app.talvo.example/app/orvanel?n=\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85"
    "&l=1\n2&tab=\t&u=\u2028";

INSTANTIATE_TEST_SUITE_P(
    , WindowStartAddress,
    testing::Values(
        // Quotes, a backslash and a closing script tag reach the page unchanged.
        AddressRow{"QuotesAndBackslash", kTricky, kTricky,
                   "/app/orvanel?q=%22a\\b%27c%22&t=%3C/script%3E%3Cscript%3Ex()%3C/script%3E"},
        // Non-ASCII text and the line breaks and tab that the URL parser drops: the page
        // still gets the text as typed.
        AddressRow{"NonAsciiAndLineBreaks", kFolded, kFolded,
                   "/app/orvanel?n=%D8%B3%D9%84%D8%A7%D9%85&l=12&tab=&u=%E2%80%A8"},
        // The host in capitals is the panel host; the start address keeps the capitals.
        AddressRow{"UpperCaseHost", "https://APP.Talvo.Example/app/orvanel?caps=1",
                   "https://APP.Talvo.Example/app/orvanel?caps=1", "/app/orvanel?caps=1"},
        AddressRow{"PlainHttp", "http://app.talvo.example/app/orvanel?x=1", kPanelUrl,
                   kPanelTarget},
        AddressRow{"ForeignHost", "https://other.example/app/orvanel?x=1", kPanelUrl, kPanelTarget},
        AddressRow{"HostEndingInPanelHost", "https://xapp.talvo.example/app/orvanel", kPanelUrl,
                   kPanelTarget},
        AddressRow{"HostStartingWithPanelHost", "https://app.talvo.example.other.example/x",
                   kPanelUrl, kPanelTarget},
        AddressRow{"NoUrl", "app/orvanel", kPanelUrl, kPanelTarget}),
    [](const testing::TestParamInfo<AddressRow>& info) { return info.param.name; });

// The title follows the locale; the boot language follows what `reg` says of the installer.
struct LanguageRow {
  const char* name;
  std::string lang;               // LANG of the shell
  std::optional<std::string> reg; // standard output of a fake `reg`; none: no `reg` at all
  std::string title;
  std::string boot_lang;
};

void PrintTo(const LanguageRow& row, std::ostream* os) {
  *os << row.name;
}

class WindowLanguage : public WindowStartup, public testing::WithParamInterface<LanguageRow> {};

TEST_P(WindowLanguage, TitleAndBootLanguage) {
  const LanguageRow& row = GetParam();
  FakePrograms fake;
  if (row.reg) fake.add_recorder("reg", *row.reg);
  ShellProcess* shell = launch({.lang = row.lang, .fake_bin = fake.dir()});
  ASSERT_TRUE(shell);
  const auto w = main_window(*shell);
  ASSERT_TRUE(w);
  EXPECT_EQ(x().title(*w), row.title);
  EXPECT_EQ(globals(*shell)["lang"], row.boot_lang);
  if (row.reg) {
    // One run, with the installer's key and value name.
    EXPECT_EQ(read_text(fake.calls("reg")),
              "query\nHKCU\\Software\\talvo\\Talvo-orvanel\n/v\nInstaller Language\n\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    , WindowLanguage,
    testing::Values(LanguageRow{"PersianInstaller", "fa_IR.UTF-8",
                                "\r\nHKEY_CURRENT_USER\\Software\\talvo\\Talvo-orvanel\r\n"
                                "    Installer Language    REG_SZ    1065\r\n\r\n",
                                "\xd8\xa7\xd9\x88\xd8\xb1\xd8\xa7\xd9\x86\xd9\x84", "fa"},
                    LanguageRow{"ArabicInstallerEnglishUser", "en_US.UTF-8",
                                "    Installer Language    REG_SZ    3073\n", "Orvanel", "ar"},
                    LanguageRow{"NoRegPersianUser", "fa_IR.UTF-8", std::nullopt,
                                "\xd8\xa7\xd9\x88\xd8\xb1\xd8\xa7\xd9\x86\xd9\x84", ""},
                    LanguageRow{"GarbageOutput", "en_US.UTF-8",
                                "    Installer Language    REG_SZ    10x65\n", "Orvanel", ""}),
    [](const testing::TestParamInfo<LanguageRow>& info) { return info.param.name; });

} // namespace
} // namespace talvo::test
