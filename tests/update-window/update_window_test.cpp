// Self-update as the panel does it, in the real shell: begin, base64 pieces, the progress
// events a listener receives, then install. A signed AppImage starts and the shell ends with
// exit code 0 a little under a second later; an unsigned or tampered one never starts and the
// shell stays open.
#include "tests/support/files.hpp"
#include "tests/support/panel_server.hpp"
#include "tests/support/privilege.hpp"
#include "tests/support/shell_fixture.hpp"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <talvo/settings.hpp>
#include <unistd.h>
#include <vector>

namespace talvo::test {
namespace {

namespace fs = std::filesystem;

const fs::path kSignTool = TALVO_SIGN_TOOL;

std::string base64(std::string_view bytes) {
  static constexpr char kSym[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6)
      out += kSym[(v >> s) & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kSym[(v >> 18) & 63];
    out += kSym[(v >> 12) & 63];
    out += rest == 2 ? kSym[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A stand-in installer: a shell script that writes its arguments and its start time (Unix
// nanoseconds) to `mark` and ends. Bytes after "exit 0" are never read by the shell, so the
// signature trailer leaves it runnable.
std::string installer_script(const fs::path& mark) {
  return "#!/bin/sh\n"
         "{ echo \"args:$#\"; date +%s%N; } > " +
         sh_quote(mark.string() + ".part") + " && mv " + sh_quote(mark.string() + ".part") + " " +
         sh_quote(mark.string()) +
         "\n"
         "exit 0\n";
}

bool sign(const fs::path& file) {
  const fs::path key = fixtures_dir() / "installer-ed25519.key";
  const std::string cmd = sh_quote(kSignTool.string()) + " --key " + sh_quote(key.string()) + " " +
                          sh_quote(file.string());
  return std::system(cmd.c_str()) == 0;
}

// percent as the event carries it: received / total in hundredths, halves rounded up.
int expected_percent(std::uint64_t received, std::uint64_t total) {
  const std::uint64_t p = (200 * received + total) / (2 * total);
  return static_cast<int>(p > 100 ? 100 : p);
}

// The page: listen to the progress event, begin, send the pieces, report what came back, wait
// for the test's go, then install and report the answer. Each step's outcome is
// {cmd, ok, value|error}.
std::string update_page(std::string_view filename, std::uint64_t total,
                        const std::vector<std::string>& pieces, std::string_view tag) {
  Json p = Json::array();
  for (const auto& s : pieces)
    p.push_back(s);
  std::string js = "(async () => {\n"
                   "  const name = " +
                   Json(std::string(filename)).dump() + ", total = " + std::to_string(total) +
                   ", pieces = " + p.dump() + ", tag = " + Json(std::string(tag)).dump() + ";\n";
  js += R"JS(
  const events = [];
  await window.__TALVO_SHELL__.event.listen('talvo://update-progress', (e) => events.push(e));
  const begin = await tvInvoke('talvo_update_begin', {filename: name, total});
  const chunks = [];
  for (const data of pieces) chunks.push(await tvInvoke('talvo_update_chunk', {data}));
  const t0 = Date.now();
  while (events.length < pieces.length && Date.now() - t0 < 10000)
    await new Promise((r) => setTimeout(r, 20));
  await tvReport({tag: tag + ':progress', begin, chunks, events: events.map((e) => ({
      event: e.event, id: e.id, payload: e.payload, text: JSON.stringify(e.payload)}))});
  // The test looks at the disk before the install: it serves /go once it has.
  while ((await fetch('/go')).status !== 200) await new Promise((r) => setTimeout(r, 50));
  const install = await tvInvoke('talvo_update_install', {});
  await tvReport({tag: tag + ':install', install});
})();
)JS";
  return panel_page(js);
}

class UpdateWindow : public ShellFixture {
protected:
  void SetUp() override {
    if (settings::kInstallerPublisherKey.empty())
      GTEST_SKIP() << "built without TALVO_INSTALLER_PUBLISHER_KEY: no installer is trusted";
    ShellFixture::SetUp();
  }

  // The shell's temporary folder and, inside it, its runtime folder, where "talvo-update" is
  // made.
  TempDir tmp_{"talvo-update-window"};
  fs::path runtime_dir() const {
    fs::create_directories(tmp_.path() / "run");
    fs::permissions(tmp_.path() / "run", fs::perms::owner_all);
    return tmp_.path() / "run";
  }
  fs::path update_dir() const { return runtime_dir() / "talvo-update"; }
  ShellOptions options() const {
    return {.env = {{"TMPDIR", tmp_.path().string()}, {"XDG_RUNTIME_DIR", runtime_dir().string()}}};
  }
};

TEST_F(UpdateWindow, SignedAppImageStartsAndTheShellExitsWithZero) {
  const fs::path mark = tmp_.path() / "installer-started";
  const fs::path source = tmp_.path() / "Talvo-Setup.AppImage";
  ASSERT_TRUE(write_text(source, installer_script(mark)));
  ASSERT_TRUE(sign(source));
  const std::string bytes = read_text(source);
  const std::uint64_t total = bytes.size();

  // Three pieces of uneven size and an empty one, each its own base64 text.
  const std::size_t a = 7, b = 50;
  const std::vector<std::string> pieces = {base64(bytes.substr(0, a)), "",
                                           base64(bytes.substr(a, b)), base64(bytes.substr(a + b))};
  const std::vector<std::uint64_t> received = {a, a, a + b, total};

  server().page("/app/orvanel", update_page("Talvo-Setup.AppImage", total, pieces, "signed"));
  ShellProcess* shell = launch(options());
  ASSERT_TRUE(shell);
  ASSERT_TRUE(main_window(*shell));

  const auto progress = server().wait_report("signed:progress", 40s);
  ASSERT_TRUE(progress) << shell->stderr_text();
  const std::string path = (update_dir() / "Talvo-Setup.AppImage").string();
  EXPECT_EQ((*progress)["begin"],
            (Json{{"cmd", "talvo_update_begin"}, {"ok", true}, {"value", path}}));
  for (const auto& c : (*progress)["chunks"])
    EXPECT_EQ(c, (Json{{"cmd", "talvo_update_chunk"}, {"ok", true}, {"value", nullptr}}));

  const Json& events = (*progress)["events"];
  ASSERT_EQ(events.size(), received.size()) << events.dump();
  for (std::size_t i = 0; i < received.size(); ++i) {
    const int pct = expected_percent(received[i], total);
    const std::string text = "{\"received\":" + std::to_string(received[i]) +
                             ",\"total\":" + std::to_string(total) +
                             ",\"percent\":" + std::to_string(pct) + "}";
    SCOPED_TRACE("event " + std::to_string(i) + ": " + events[i].dump());
    EXPECT_EQ(events[i]["event"], "talvo://update-progress");
    EXPECT_TRUE(events[i]["id"].is_number_integer());
    EXPECT_EQ(events[i]["payload"],
              (Json{{"received", received[i]}, {"total", total}, {"percent", pct}}));
    EXPECT_EQ(events[i]["text"], text); // key order and number form as sent
  }
  EXPECT_EQ(events.back()["payload"]["percent"], 100);
  EXPECT_EQ(read_text(path), bytes);
  EXPECT_FALSE(fs::exists(mark)) << "the installer started before the install call";
  server().page("/go", "go");

  const auto install = server().wait_report("signed:install", 20s);
  ASSERT_TRUE(install) << shell->stderr_text();
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ((*install)["install"],
            (Json{{"cmd", "talvo_update_install"}, {"ok", true}, {"value", path}}));

  const auto code = shell->wait_exit(10s);
  const auto ended = std::chrono::steady_clock::now();
  const auto ended_wall = std::chrono::system_clock::now();
  ASSERT_TRUE(code) << "the shell did not end after the install";
  EXPECT_EQ(*code, 0) << shell->stderr_text();

  ASSERT_TRUE(wait_until([&] { return fs::exists(mark); }, 5s)) << "the installer never started";
  const std::string started = read_text(mark);
  EXPECT_TRUE(started.starts_with("args:0\n")) << started; // an AppImage gets no arguments
  const long long started_ns = std::stoll(started.substr(started.find('\n') + 1));
  const long long ended_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(ended_wall.time_since_epoch()).count();
  const double after_start = static_cast<double>(ended_ns - started_ns) / 1e9;
  const double after_answer = std::chrono::duration<double>(ended - answered).count();
  RecordProperty("exit_after_installer_start_s", std::to_string(after_start));
  RecordProperty("exit_after_answer_report_s", std::to_string(after_answer));
  std::printf("shell ended %.3f s after the installer started, %.3f s after the page's report of "
              "the answer\n",
              after_start, after_answer);
  // 900 ms after the launch, plus the loop's own shutdown; never before.
  EXPECT_GE(after_start, 0.85);
  EXPECT_LE(after_start, 2.5);
}

// Another user's folder, made first at the name the shell writes to (anybody may make it in a
// shared temporary folder), open to all and with a file of theirs in it.
void plant_foreign_folder(const fs::path& dir) {
  fs::create_directory(dir);
  ASSERT_TRUE(write_text(dir / "Talvo-Setup.AppImage", "their bytes"));
  ASSERT_EQ(::chown((dir / "Talvo-Setup.AppImage").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
}

// Owner, mode and files of a planted folder, to see that it was left alone.
std::string describe_folder(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return "missing";
  std::string out = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode & 07777);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    out += " " + e.path().filename().string() + "=" + read_text(e.path());
  return out;
}

// With another user's "talvo-update" in the way, the whole road still runs: begin answers a
// folder of this user's own, the pieces go there, the installer starts and the shell ends;
// their folder is left as it was. An installer that only Windows starts is refused at begin.
TEST_F(UpdateWindow, AnotherUsersFolderIsPassedBy) {
  TALVO_REQUIRE_REAL_ROOT();
  const std::string own = "talvo-update-" + std::to_string(::geteuid());
  struct Row {
    const char* what;
    bool runtime;                  // XDG_RUNTIME_DIR set, else set empty (which counts as unset)
    std::vector<fs::path> planted; // the other user's folders
    fs::path expected;             // the folder the shell writes into
  };
  const fs::path tmp = tmp_.path(), run = runtime_dir();
  const Row rows[] = {
      {"no runtime folder", false, {tmp / "talvo-update"}, tmp / own},
      {"runtime folder", true, {tmp / "talvo-update", run / "talvo-update"}, run / own},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const fs::path& p : row.planted) {
      fs::remove_all(p);
      plant_foreign_folder(p);
    }
    std::vector<std::string> before;
    for (const fs::path& p : row.planted)
      before.push_back(describe_folder(p));

    const fs::path mark = tmp / (std::string(row.runtime ? "run" : "tmp") + "-installer-started");
    const fs::path source = tmp / "Talvo-Setup.AppImage";
    ASSERT_TRUE(write_text(source, installer_script(mark)));
    ASSERT_TRUE(sign(source));
    const std::string bytes = read_text(source);
    server().page("/app/orvanel", panel_page(R"JS(
(async () => {
  const exe = await tvInvoke('talvo_update_begin', {filename: 'Setup.exe', total: 3});
  const begin = await tvInvoke('talvo_update_begin', {filename: 'Talvo-Setup.AppImage', total: )JS" +
                                             std::to_string(bytes.size()) + R"JS(});
  const chunk = await tvInvoke('talvo_update_chunk', {data: )JS" +
                                             Json(base64(bytes)).dump() + R"JS(});
  const install = await tvInvoke('talvo_update_install', {});
  await tvReport({tag: )JS" + Json(std::string(row.what)).dump() +
                                             R"JS(, exe, begin, chunk, install});
})();
)JS"));
    ShellOptions opts = options();
    opts.env.emplace_back("XDG_RUNTIME_DIR", row.runtime ? run.string() : "");
    opts.name = row.runtime ? "shell-run" : "shell-tmp";
    ShellProcess* shell = launch(opts);
    ASSERT_TRUE(shell);
    const auto r = server().wait_report(row.what, 40s);
    ASSERT_TRUE(r) << shell->stderr_text();
    const std::string path = (row.expected / "Talvo-Setup.AppImage").string();
    std::printf("%s: begin answered %s; install answered %s; Setup.exe answered %s\n", row.what,
                (*r)["begin"].dump().c_str(), (*r)["install"].dump().c_str(),
                (*r)["exe"].dump().c_str());
    EXPECT_EQ((*r)["exe"], (Json{{"cmd", "talvo_update_begin"},
                                 {"ok", false},
                                 {"error", "unsupported installer kind on this system"}}));
    EXPECT_EQ((*r)["begin"], (Json{{"cmd", "talvo_update_begin"}, {"ok", true}, {"value", path}}));
    EXPECT_EQ((*r)["chunk"]["ok"], true) << r->dump();
    EXPECT_EQ((*r)["install"],
              (Json{{"cmd", "talvo_update_install"}, {"ok", true}, {"value", path}}));
    EXPECT_EQ(shell->wait_exit(10s), 0) << shell->stderr_text();
    EXPECT_TRUE(wait_until([&] { return fs::exists(mark); }, 5s)) << "the installer never started";
    for (std::size_t i = 0; i < row.planted.size(); ++i)
      EXPECT_EQ(describe_folder(row.planted[i]), before[i]) << row.planted[i];
  }
}

TEST_F(UpdateWindow, UnsignedOrTamperedInstallerNeverStartsAndTheShellStaysOpen) {
  const fs::path unsigned_mark = tmp_.path() / "unsigned-started";
  const fs::path tampered_mark = tmp_.path() / "tampered-started";
  const std::string unsigned_bytes = installer_script(unsigned_mark);

  const fs::path tampered = tmp_.path() / "tampered.AppImage";
  ASSERT_TRUE(write_text(tampered, installer_script(tampered_mark)));
  ASSERT_TRUE(sign(tampered));
  std::string tampered_bytes = read_text(tampered);
  tampered_bytes[12] ^= 0x01; // one bit of the script, the trailer left as signed

  // Both through the same page, one after the other.
  const std::string page = panel_page(R"JS(
(async () => {
  const run = async (name, piece) => {
    const begin = await tvInvoke('talvo_update_begin', {filename: name, total: 0});
    const chunk = await tvInvoke('talvo_update_chunk', {data: piece});
    const install = await tvInvoke('talvo_update_install', {});
    return {begin, chunk, install};
  };
  const unsignedRun = await run('Talvo-Setup.AppImage', )JS" +
                                      Json(base64(unsigned_bytes)).dump() +
                                      R"JS();
  const tamperedRun = await run('tampered.AppImage', )JS" +
                                      Json(base64(tampered_bytes)).dump() +
                                      R"JS();
  await tvReport({tag: 'refused', unsignedRun, tamperedRun});
})();
)JS");
  server().page("/app/orvanel", page);
  ShellProcess* shell = launch(options());
  ASSERT_TRUE(shell);
  const auto w = main_window(*shell);
  ASSERT_TRUE(w);

  const auto r = server().wait_report("refused", 40s);
  ASSERT_TRUE(r) << shell->stderr_text();
  EXPECT_EQ((*r)["unsignedRun"]["chunk"]["ok"], true);
  EXPECT_EQ((*r)["unsignedRun"]["install"], (Json{{"cmd", "talvo_update_install"},
                                                  {"ok", false},
                                                  {"error", "installer signature missing"}}));
  EXPECT_EQ((*r)["tamperedRun"]["chunk"]["ok"], true);
  EXPECT_EQ((*r)["tamperedRun"]["install"], (Json{{"cmd", "talvo_update_install"},
                                                  {"ok", false},
                                                  {"error", "installer signature invalid"}}));

  // Longer than the 900 ms an exit would take: the shell is still there with its window.
  EXPECT_FALSE(shell->wait_exit(3s)) << "the shell ended";
  EXPECT_TRUE(x().mapped(*w));
  EXPECT_FALSE(fs::exists(unsigned_mark)) << "the unsigned installer ran";
  EXPECT_FALSE(fs::exists(tampered_mark)) << "the tampered installer ran";
  // Neither got an execute bit either: that comes only after the check.
  for (const char* name : {"Talvo-Setup.AppImage", "tampered.AppImage"}) {
    const auto perms = fs::status(update_dir() / name).permissions();
    EXPECT_EQ(perms & fs::perms::owner_exec, fs::perms::none) << name;
  }
}

// The page is the party the signature guards against: once a signed .deb has passed the check,
// it begins the same name again and sends other bytes before the installer program gets to
// read the file. The stand-in xdg-open waits until the page has done so, then copies what it
// was handed: it must be the checked bytes.
TEST_F(UpdateWindow, FileSwappedAfterTheCheckIsNotWhatTheInstallerReads) {
  const fs::path go = tmp_.path() / "go";
  const fs::path read_back = tmp_.path() / "installer-read";
  FakePrograms fake;
  fake.add("xdg-open",
           "i=0\nwhile [ ! -e " + sh_quote(go.string()) + " ] && [ $i -lt 100 ]; do " +
               "/bin/sleep 0.1; i=$((i+1)); done\n" + "/bin/cat \"$1\" > " +
               sh_quote(read_back.string() + ".part") + "\nprintf '%s\\n' \"$1\" > " +
               sh_quote(read_back.string() + ".path") + "\n/usr/bin/stat -c %a \"$1\" > " +
               sh_quote(read_back.string() + ".mode") + "\n/bin/mv " +
               sh_quote(read_back.string() + ".part") + " " + sh_quote(read_back.string()));

  const fs::path source = tmp_.path() / "p.deb";
  ASSERT_TRUE(write_text(source, "!<arch>\n"));
  ASSERT_TRUE(sign(source));
  const std::string checked = read_text(source);
  const std::string other = "!<arch>\nnot what was signed, and longer than it\n";

  server().page("/app/orvanel", panel_page(R"JS(
(async () => {
  await tvInvoke('talvo_update_begin', {filename: 'p.deb', total: )JS" +
                                           std::to_string(checked.size()) + R"JS(});
  await tvInvoke('talvo_update_chunk', {data: )JS" +
                                           Json(base64(checked)).dump() + R"JS(});
  const install = await tvInvoke('talvo_update_install', {});
  const again = await tvInvoke('talvo_update_begin', {filename: 'p.deb', total: 0});
  const swap = await tvInvoke('talvo_update_chunk', {data: )JS" +
                                           Json(base64(other)).dump() + R"JS(});
  await tvReport({tag: 'swapped', install, again, swap});
})();
)JS"));
  ShellProcess* shell = launch({.fake_bin = fake.dir(), .env = options().env});
  ASSERT_TRUE(shell);
  const auto r = server().wait_report("swapped", 40s);
  const std::string path = (update_dir() / "p.deb").string();
  ASSERT_TRUE(write_text(go, "")); // the installer reads now
  ASSERT_TRUE(r) << shell->stderr_text();
  EXPECT_EQ((*r)["install"]["ok"], true) << r->dump();
  EXPECT_EQ((*r)["again"]["value"], path) << r->dump();
  EXPECT_EQ((*r)["swap"]["ok"], true) << r->dump();
  ASSERT_TRUE(wait_until([&] { return fs::exists(read_back); }, 20s)) << "xdg-open never read";
  const std::string got = read_text(read_back);
  const bool same = got == checked;
  std::printf("the installer program read %zu bytes, %s (checked %zu, replacement %zu)\n",
              got.size(), same ? "the checked ones" : "NOT the checked ones", checked.size(),
              other.size());
  EXPECT_TRUE(same) << "the installer read the replacement";
  // What it was handed is a file of its own, read-only; the new begin made a new file.
  std::string launched = read_text(read_back.string() + ".path");
  if (!launched.empty()) launched.pop_back();
  EXPECT_NE(launched, path);
  EXPECT_EQ(fs::path(launched).filename(), "p.deb");
  EXPECT_EQ(read_text(read_back.string() + ".mode"), "400\n");
  EXPECT_EQ(read_text(path), other);
  EXPECT_EQ(shell->wait_exit(10s), 0);
}

} // namespace
} // namespace talvo::test
