// The three update commands against real files in a private TMPDIR, real installer processes
// and a fake application in place of the shell.
#include "src/main/installer_signature.hpp"
#include "src/main/update.hpp"
#include "support.hpp"
#include "tests/support/privilege.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace talvo::update {
namespace {

using namespace std::chrono_literals;
using test::base64;
using test::read_text;
using test::write_text;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// What the commands did to the application. Shared with the exit thread, which may outlive
// the test body.
struct FakeApp {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<Clock::time_point> exit_requests;
  std::function<void()> on_emit;
};

UpdateHost host_of(const std::shared_ptr<FakeApp>& app) {
  return UpdateHost{
      [app](std::string_view event, std::string payload) -> Result<void> {
        if (app->on_emit) app->on_emit();
        std::lock_guard l(app->m);
        app->events.emplace_back(event, std::move(payload));
        return {};
      },
      [app](int code) {
        std::lock_guard l(app->m);
        if (code == 0) app->exit_requests.push_back(Clock::now());
        app->cv.notify_all();
        return true;
      },
      [] { ADD_FAILURE() << "clean-up ran although the exit request was delivered"; },
  };
}

class UpdateCommands : public test::TmpDirTest {
protected:
  // A signed installer whose start appends a line to the marker.
  std::string signed_script(const std::string& name) {
    fs::path p = tmp_ / ("src-" + name);
    EXPECT_TRUE(write_text(p, test::marker_script(marker_)));
    auto r = installer_signature::sign(p, test::fixture("installer-ed25519.key"));
    EXPECT_TRUE(r) << r.error();
    return read_text(p);
  }

  // begin + the file in pieces of `piece` bytes.
  std::string download(const std::string& name, const std::string& bytes,
                       std::optional<std::uint64_t> total, std::size_t piece = 7) {
    auto path = talvo_update_begin(slot_, name, total);
    EXPECT_TRUE(path) << path.error();
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      auto r = update_chunk(host_, slot_, base64(bytes.substr(at, piece)));
      EXPECT_TRUE(r) << r.error();
    }
    return path ? path->get<std::string>() : "";
  }

  bool wait_exit_request(std::chrono::milliseconds limit) {
    std::unique_lock l(app_->m);
    return app_->cv.wait_for(l, limit, [&] { return !app_->exit_requests.empty(); });
  }

  fs::path marker_ = fs::temp_directory_path() / "unused";
  UpdateSlot slot_;
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
  UpdateHost host_ = host_of(app_);
};

TEST_F(UpdateCommands, BeginCreatesPrivateFolderAndTruncates) {
  auto first = talvo_update_begin(slot_, "C:\\dl\\Talvo.AppImage", 10);
  ASSERT_TRUE(first) << first.error();
  const fs::path path = first->get<std::string>();
  EXPECT_EQ(path, tmp_ / "talvo-update" / "Talvo.AppImage");
  EXPECT_EQ(fs::status(tmp_ / "talvo-update").permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(update_chunk(host_, slot_, base64("hello")));
  EXPECT_EQ(read_text(path), "hello");

  // Same name again: the file is emptied and the count restarts.
  ASSERT_TRUE(talvo_update_begin(slot_, "Talvo.AppImage", std::nullopt));
  EXPECT_EQ(fs::file_size(path), 0u);
  ASSERT_TRUE(update_chunk(host_, slot_, base64("ab")));
  EXPECT_EQ(read_text(path), "ab");
  std::lock_guard l(app_->m);
  EXPECT_EQ(app_->events.back().second, R"({"received":2,"total":0,"percent":-1})");
}

TEST_F(UpdateCommands, BeginRefusesBadNamesAndForeignFolder) {
  EXPECT_EQ(talvo_update_begin(slot_, "../..", 1).error(), "bad installer name");
  EXPECT_EQ(talvo_update_begin(slot_, "x.tar.gz", 1).error(), "unsupported installer kind");
  EXPECT_FALSE(fs::exists(tmp_ / "talvo-update"));

  // A folder someone else put in place (here: a link to elsewhere) is not used.
  fs::create_directories(tmp_ / "elsewhere");
  fs::create_directory_symlink(tmp_ / "elsewhere", tmp_ / "talvo-update");
  EXPECT_EQ(talvo_update_begin(slot_, "x.deb", 1).error(), "update folder is not private");
  EXPECT_FALSE(fs::exists(tmp_ / "elsewhere" / "x.deb"));
}

// Another user's file of the installer's name, left in the folder from a time it was open to
// others, is refused before it is touched.
TEST_F(UpdateCommands, BeginLeavesAForeignFileAlone) {
  TALVO_REQUIRE_REAL_ROOT();
  ASSERT_TRUE(talvo_update_begin(slot_, "mine.deb", 0));
  const fs::path theirs = tmp_ / "talvo-update" / "x.deb";
  ASSERT_TRUE(write_text(theirs, "someone else's bytes"));
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
  EXPECT_EQ(talvo_update_begin(slot_, "x.deb", 1).error(), "update folder is not private");
  EXPECT_EQ(read_text(theirs), "someone else's bytes");
}

// Everything under a folder, name by name: owner, mode and content (links by their target).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  auto one = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    std::string what = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode & 07777) + " ";
    if (S_ISLNK(st.st_mode))
      what += "-> " + fs::read_symlink(p).string();
    else if (S_ISREG(st.st_mode))
      what += read_text(p);
    out[fs::relative(p, root.parent_path()).string()] = what;
  };
  one(root);
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(root)))
    for (const auto& e : fs::recursive_directory_iterator(root, ec))
      one(e.path());
  return out;
}

// A "talvo-update" of another user, made first where ours goes (any user may make it in a
// shared temporary folder), is passed by for a name of our own: an update begins, is sent and
// installs, and their folder is left exactly as it was.
TEST_F(UpdateCommands, AnotherUsersFolderIsPassedBy) {
  TALVO_REQUIRE_REAL_ROOT();
  const std::string own = "talvo-update-" + std::to_string(::geteuid());
  const fs::path run = tmp_ / "run";
  fs::create_directory(run);
  fs::permissions(run, fs::perms::owner_all);

  // Another user's folder, open to all, with a file of theirs in it.
  auto theirs = [](const fs::path& dir) {
    fs::create_directory(dir);
    ASSERT_TRUE(write_text(dir / "Talvo.AppImage", "their bytes"));
    EXPECT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(::chown((dir / "Talvo.AppImage").c_str(), 65534, 65534), 0);
    EXPECT_EQ(::chmod(dir.c_str(), 0777), 0);
  };
  // Their link to a folder anybody can write into.
  auto their_link = [this](const fs::path& at) {
    fs::create_directory(tmp_ / "open");
    ::chmod((tmp_ / "open").c_str(), 0777);
    fs::create_directory_symlink(tmp_ / "open", at);
    EXPECT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
  };

  struct Case {
    const char* what;
    bool runtime;                  // XDG_RUNTIME_DIR set to `run`
    std::function<void()> plant;   // what the other user put in place
    std::vector<fs::path> planted; // left untouched
    fs::path expected;             // the folder we write into
  };
  const Case cases[] = {
      {"their folder in the temporary folder",
       false,
       [&] { theirs(tmp_ / "talvo-update"); },
       {tmp_ / "talvo-update"},
       tmp_ / own},
      {"their link in the temporary folder",
       false,
       [&] { their_link(tmp_ / "talvo-update"); },
       {tmp_ / "talvo-update", tmp_ / "open"},
       tmp_ / own},
      {"runtime folder set, theirs in the temporary folder",
       true,
       [&] { theirs(tmp_ / "talvo-update"); },
       {tmp_ / "talvo-update"},
       run / "talvo-update"},
      {"their folder in the runtime folder",
       true,
       [&] { theirs(run / "talvo-update"); },
       {run / "talvo-update"},
       run / own},
  };
  marker_ = tmp_ / "started";
  const std::string file = signed_script("Talvo.AppImage");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& p :
         {tmp_ / "talvo-update", tmp_ / "open", tmp_ / own, run / "talvo-update", run / own})
      fs::remove_all(p);
    fs::remove(marker_);
    if (c.runtime)
      ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    c.plant();
    std::vector<std::map<std::string, std::string>> before;
    for (const auto& p : c.planted)
      before.push_back(snapshot(p));

    UpdateSlot slot;
    auto begun = talvo_update_begin(slot, "Talvo.AppImage", file.size());
    std::printf("%s: begin answered %s\n", c.what,
                begun ? begun->get<std::string>().c_str() : begun.error().c_str());
    EXPECT_TRUE(begun) << begun.error();
    if (!begun) continue;
    const fs::path path = begun->get<std::string>();
    EXPECT_EQ(path, c.expected / "Talvo.AppImage");
    ASSERT_TRUE(update_chunk(host_, slot, base64(file)));
    auto installed = update_install(host_, slot);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed->get<std::string>(), path.string());
    EXPECT_TRUE(test::wait_for_file(marker_, 5s)) << "the installer did not start";

    struct stat st {};
    ASSERT_EQ(::lstat(c.expected.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (std::size_t i = 0; i < c.planted.size(); ++i)
      EXPECT_EQ(snapshot(c.planted[i]), before[i]) << c.planted[i];
  }
}

// Both the shared name and our own one taken by another user: nothing is written anywhere.
TEST_F(UpdateCommands, BeginRefusesWhenBothNamesAreTaken) {
  TALVO_REQUIRE_REAL_ROOT();
  const fs::path shared = tmp_ / "talvo-update";
  const fs::path own = tmp_ / ("talvo-update-" + std::to_string(::geteuid()));
  for (const fs::path& dir : {shared, own}) {
    fs::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  }
  EXPECT_EQ(talvo_update_begin(slot_, "x.deb", 1).error(), "update folder is not private");
  EXPECT_TRUE(fs::is_empty(shared));
  EXPECT_TRUE(fs::is_empty(own));
}

// Installers that only Windows starts are refused before any file is made, and an earlier
// download stays as it was.
TEST_F(UpdateCommands, BeginRefusesInstallersThisSystemCannotStart) {
  const std::string path = download("keep.deb", "abc", 3);
  for (const char* name : {"Setup.exe", "C:\\dl\\b.EXE", "pkg.MSI", "x.msi"}) {
    auto r = talvo_update_begin(slot_, name, 10);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "unsupported installer kind on this system") << name;
  }
  const std::vector<fs::path> files(fs::directory_iterator(tmp_ / "talvo-update"), {});
  EXPECT_EQ(files, std::vector<fs::path>{path});
  auto guard = slot_.download.lock();
  ASSERT_TRUE(guard && **guard);
  EXPECT_EQ((**guard)->path, path);
  EXPECT_EQ((**guard)->received, 3u);
}

TEST_F(UpdateCommands, ChunksAppendAndReportProgressAfterUnlock) {
  // The event must go out with the slot unlocked: a listener may call back into it.
  app_->on_emit = [this] {
    auto f = std::async(std::launch::async, [this] { return slot_.download.lock().has_value(); });
    // Sent under the lock, this would hang here until the test's time-out.
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "progress sent under the lock";
    EXPECT_TRUE(f.get());
  };
  auto path = talvo_update_begin(slot_, "x.deb", 8);
  ASSERT_TRUE(path);
  ASSERT_TRUE(update_chunk(host_, slot_, "YQ=="));
  ASSERT_TRUE(update_chunk(host_, slot_, "")); // nothing appended, still an event
  ASSERT_TRUE(update_chunk(host_, slot_, "Ym Nk\nZWZn=ignored"));
  EXPECT_EQ(read_text(path->get<std::string>()), "abcdefg");

  std::lock_guard l(app_->m);
  ASSERT_EQ(app_->events.size(), 3u);
  for (const auto& e : app_->events)
    EXPECT_EQ(e.first, "talvo://update-progress");
  EXPECT_EQ(app_->events[0].second, R"({"received":1,"total":8,"percent":13})");
  EXPECT_EQ(app_->events[1].second, R"({"received":1,"total":8,"percent":13})");
  EXPECT_EQ(app_->events[2].second, R"({"received":7,"total":8,"percent":88})");
}

TEST_F(UpdateCommands, ChunkErrors) {
  EXPECT_EQ(update_chunk(host_, slot_, "YW-j").error(), "bad base64");
  EXPECT_EQ(update_chunk(host_, slot_, "YWJj").error(), "no download in progress");

  auto path = talvo_update_begin(slot_, "x.deb", 0);
  ASSERT_TRUE(path);
  EXPECT_EQ(update_chunk(host_, slot_, "YW_j").error(), "bad base64");
  fs::remove(path->get<std::string>());
  EXPECT_EQ(update_chunk(host_, slot_, "YWJj").error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(path->get<std::string>())); // never created by a piece
  std::lock_guard l(app_->m);
  EXPECT_TRUE(app_->events.empty());
}

TEST_F(UpdateCommands, PoisonedSlotRefusesEveryCommand) {
  ASSERT_TRUE(talvo_update_begin(slot_, "x.deb", 0));
  try {
    auto guard = slot_.download.lock();
    ASSERT_TRUE(guard);
    (*guard)->reset();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(talvo_update_begin(slot_, "y.deb", 0).error(), "state poisoned");
  // The file is made only under the lock, so a refused begin leaves nothing.
  EXPECT_FALSE(fs::exists(tmp_ / "talvo-update" / "y.deb"));
  EXPECT_EQ(update_chunk(host_, slot_, "YWJj").error(), "state poisoned");
  EXPECT_EQ(update_install(host_, slot_).error(), "state poisoned");
  EXPECT_EQ(slot_.download.lock().error(), "state poisoned");
}

TEST_F(UpdateCommands, InstallLengthAndSizeChecks) {
  EXPECT_EQ(update_install(host_, slot_).error(), "no download in progress");

  marker_ = tmp_ / "started";
  const std::string file = signed_script("a.AppImage");
  ASSERT_TRUE(talvo_update_begin(slot_, "a.AppImage", file.size()));
  EXPECT_EQ(update_install(host_, slot_).error(), "incomplete download"); // before any piece

  // One piece never arrives.
  const std::size_t half = file.size() / 2;
  download("a.AppImage", file.substr(0, half), file.size());
  EXPECT_EQ(update_install(host_, slot_).error(), "size mismatch");

  // All pieces, then the file goes away.
  const std::string path = download("a.AppImage", file, file.size());
  fs::remove(path);
  EXPECT_EQ(update_install(host_, slot_).error(), "incomplete download");

  // All pieces, but the file grew behind our back.
  download("a.AppImage", file, std::nullopt);
  ASSERT_TRUE(write_text(path, file + "x"));
  EXPECT_EQ(update_install(host_, slot_).error(), "incomplete download");

  std::this_thread::sleep_for(1100ms);
  EXPECT_FALSE(fs::exists(marker_));
  std::lock_guard l(app_->m);
  EXPECT_TRUE(app_->exit_requests.empty());
}

TEST_F(UpdateCommands, InstallStartsSignedAppImageThenAsksToExit) {
  marker_ = tmp_ / "started";
  const std::string file = signed_script("Talvo.AppImage");
  const std::string path = download("Talvo.AppImage", file, file.size());

  auto r = update_install(host_, slot_);
  const auto answered = Clock::now();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<std::string>(), path);
  ASSERT_TRUE(test::wait_for_file(marker_, 5s)) << "installer did not start";
  EXPECT_EQ(read_text(marker_), "started \n");

  ASSERT_TRUE(wait_exit_request(5s));
  {
    std::lock_guard l(app_->m);
    const auto delay = app_->exit_requests.front() - answered;
    EXPECT_GE(delay, 850ms);
    EXPECT_LT(delay, 2000ms);
  }
  // The download stays in the slot; what started is the checked file, set aside under its
  // own name, read-only and still a program.
  fs::path checked;
  {
    auto guard = slot_.download.lock();
    ASSERT_TRUE(guard && **guard);
    EXPECT_EQ((**guard)->path, path);
    checked = (**guard)->checked;
  }
  EXPECT_EQ(checked.filename(), "Talvo.AppImage");
  EXPECT_EQ(checked.parent_path().parent_path(), fs::path(path).parent_path());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(fs::status(checked).permissions(), fs::perms::owner_read | fs::perms::owner_exec);

  // A piece for the old download cannot reach it; a second install starts it again.
  EXPECT_EQ(update_chunk(host_, slot_, base64("x")).error(), "No such file or directory");
  fs::remove(marker_);
  ASSERT_TRUE(update_install(host_, slot_));
  ASSERT_TRUE(test::wait_for_file(marker_, 5s)) << "the second install did not start it";
  EXPECT_EQ(read_text(checked), file);

  // The same name again is a new file; the checked one stays as it was.
  download("Talvo.AppImage", "other", std::nullopt);
  EXPECT_EQ(read_text(path), "other");
  EXPECT_EQ(read_text(checked), file);
}

TEST_F(UpdateCommands, InstallRefusesWhatThePublisherDidNotSign) {
  marker_ = tmp_ / "started";
  const std::string good = signed_script("x.AppImage");
  const std::string script = test::marker_script(marker_);
  const std::size_t content = script.size();

  fs::path foreign_key = tmp_ / "foreign.pem";
  test::write_foreign_key(foreign_key);
  ASSERT_TRUE(write_text(tmp_ / "foreign", script));
  ASSERT_EQ(test::run_signer(foreign_key, tmp_ / "foreign"), 0);

  std::string tampered = good;
  tampered[content - 3] ^= 0x01; // inside "exit 0"
  std::string bad_sig = good;
  bad_sig[content + 5] ^= 0x80;

  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"unsigned", script, "installer signature missing"},
      {"tampered content", tampered, "installer signature invalid"},
      {"altered signature", bad_sig, "installer signature invalid"},
      {"truncated signature", good.substr(0, good.size() - 1), "installer signature missing"},
      {"trailer cut off", good.substr(0, content + 64), "installer signature missing"},
      {"foreign publisher", read_text(tmp_ / "foreign"), "installer signature invalid"},
  };
  for (const auto& c : cases) {
    download("x.AppImage", c.bytes, c.bytes.size());
    auto r = update_install(host_, slot_);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // No trusted publisher at all: even a good file is refused.
  download("x.AppImage", good, good.size());
  EXPECT_EQ(update_install(host_, slot_, "").error(), "no trusted installer publisher");

  std::this_thread::sleep_for(1100ms);
  EXPECT_FALSE(fs::exists(marker_)) << "a refused installer ran";
  std::lock_guard l(app_->m);
  EXPECT_TRUE(app_->exit_requests.empty());
  EXPECT_FALSE(fs::status(tmp_ / "talvo-update" / "x.AppImage").permissions() == fs::perms::none);
  EXPECT_EQ(fs::status(tmp_ / "talvo-update" / "x.AppImage").permissions() & fs::perms::owner_exec,
            fs::perms::none);
}

TEST_F(UpdateCommands, InstallReportsAProgramThatCannotStart) {
  fs::create_directory(tmp_ / "bin");
  ::setenv("PATH", (tmp_ / "bin").c_str(), 1); // no xdg-open anywhere
  fs::path f = tmp_ / "a.deb";
  ASSERT_TRUE(write_text(f, "!<arch>\n"));
  ASSERT_TRUE(installer_signature::sign(f, test::fixture("installer-ed25519.key")));
  download("a.deb", read_text(f), std::nullopt, 1000);
  EXPECT_EQ(update_install(host_, slot_).error(),
            "Failed to start installer: No such file or directory");
  std::this_thread::sleep_for(1100ms);
  std::lock_guard l(app_->m);
  EXPECT_TRUE(app_->exit_requests.empty());
}

// When the loop no longer takes the exit request, the thread runs the clean-up and ends the
// process with code 0 itself.
TEST_F(UpdateCommands, ExitWithoutLoopRunsCleanupAndEndsProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  marker_ = tmp_ / "started";
  const std::string file = signed_script("t.AppImage");
  auto install_then_wait = [&] {
    UpdateHost host{[](std::string_view, std::string) -> Result<void> { return {}; },
                    [](int) { return false; },
                    [this] {
                      std::error_code ec;
                      fs::remove_all(tmp_, ec); // the child ends without TearDown
                      std::fputs("clean-up ran\n", stderr);
                    }};
    download("t.AppImage", file, file.size());
    if (!update_install(host, slot_)) std::exit(3);
    std::this_thread::sleep_for(10s);
    std::exit(4);
  };
  EXPECT_EXIT(install_then_wait(), ::testing::ExitedWithCode(0), "clean-up ran");
}

// The build's own publisher setting is the one that install uses by default.
TEST_F(UpdateCommands, BuildTrustsTheFixturePublisher) {
  ASSERT_EQ(settings::kInstallerPublisherKey, test::fixture_key_hex())
      << "configure the test build with -DTALVO_INSTALLER_PUBLISHER_KEY=$(cat "
         "tests/fixtures/installer-ed25519.pub.hex)";
}

} // namespace
} // namespace talvo::update
