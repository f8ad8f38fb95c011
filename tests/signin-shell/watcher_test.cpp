// One watcher step against a stand-in window that records what is asked of it.
#include "platform/shell/shell.hpp"
#include "tests/signin-shell/fixture.hpp"

#include <string>
#include <vector>

namespace talvo::signin::test {
namespace {

struct FakeWindow {
  bool gone = false;
  // Mutable because the methods are const and still have to log their calls.
  mutable std::vector<std::string> calls;

  // Logs nothing itself: callers record the call first, so a call that fails on a gone window
  // still shows up in the list.
  shell::Result<void> fails_when_gone() const {
    if (gone) return std::unexpected(std::string("window not found"));
    return {};
  }
  shell::Result<std::string> url() const {
    calls.push_back("url");
    if (gone) return std::unexpected(std::string("window not found"));
    return std::string("https://app.talvo.example/app/orvanel/somewhere");
  }
  shell::Result<void> clear_all_browsing_data() const {
    calls.push_back("clear");
    return fails_when_gone();
  }
  shell::Result<void> navigate(const std::string& address) const {
    calls.push_back("navigate " + address);
    return fails_when_gone();
  }
};

class SigninShellWatcher : public SigninDirTest {};

TEST_F(SigninShellWatcher, StepTable) {
  const std::string start = "https://app.talvo.example/app/orvanel?x=1";
  using Calls = std::vector<std::string>;
  // One step's inputs (stamp file, last stamp seen, start address, window state) and what it must
  // leave behind: its answer, the ordered window calls and the new last-seen value.
  struct Row {
    const char* name;
    std::optional<std::string> stamp_file;
    std::int64_t last_seen;
    std::string start;
    bool gone;
    bool answer;
    Calls calls;
    std::int64_t last_seen_after;
  };
  // Only a stamp greater than the last seen one leads to a clear: 5000 against 4000 does, 5000
  // against 5000 does not. A missing or malformed stamp counts as nothing new and leaves the value
  // at 0. With a gone window the step answers false, yet a newer stamp is still marked as seen.
  const Row rows[] = {
      {"newer stamp", "5000\n", 4000, start, false, true, {"clear", "navigate " + start}, 5000},
      {"equal stamp", "5000\n", 5000, start, false, true, {"url"}, 5000},
      {"older stamp", "3000\n", 5000, start, false, true, {"url"}, 5000},
      {"no stamp file", std::nullopt, 0, start, false, true, {"url"}, 0},
      {"unreadable stamp", "12a\n", 0, start, false, true, {"url"}, 0},
      {"start address no URL", "5000\n", 0, "not a url", false, true, {"clear", "url"}, 5000},
      {"window gone, newer", "5000\n", 0, start, true, false, {"clear", "navigate " + start}, 5000},
      {"window gone, not newer", "5000\n", 5000, start, true, false, {"url"}, 5000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The folder is shared by the rows, so the previous row's stamp must go before a row that
    // expects none.
    std::filesystem::remove(dir() / "signed-out-at");
    if (row.stamp_file) write_stamp(*row.stamp_file);
    // This value outlives a step, so every row sets its own starting point.
    LAST_SEEN.store(row.last_seen);
    FakeWindow window{row.gone, {}};
    StderrCapture err;
    EXPECT_EQ(watch_step(window, row.start), row.answer);
    EXPECT_EQ(window.calls, row.calls);
    EXPECT_EQ(LAST_SEEN.load(), row.last_seen_after);
    // Each row lists at least one call, so front() is valid.
    const bool acted = row.calls.front() == "clear";
    EXPECT_EQ(signin_lines(err.text()), acted ? Calls{std::string(kSignedOutElsewhere)} : Calls{});
  }
}

TEST_F(SigninShellWatcher, AStampIsActedOnOnce) {
  write_stamp("1700000000000\n");
  FakeWindow window;
  StderrCapture err;
  EXPECT_TRUE(watch_step(window, "https://app.talvo.example/"));
  EXPECT_TRUE(watch_step(window, "https://app.talvo.example/"));
  // One above the stamp already handled is enough to trigger a second clear, while the repeated
  // step before it only asked for the address.
  write_stamp("1700000000001\n");
  EXPECT_TRUE(watch_step(window, "https://app.talvo.example/"));
  EXPECT_EQ(window.calls,
            (std::vector<std::string>{"clear", "navigate https://app.talvo.example/", "url",
                                      "clear", "navigate https://app.talvo.example/"}));
  EXPECT_EQ(signin_lines(err.text()).size(), 2u);
  EXPECT_EQ(kSignedOutElsewhere.size(), 78u);
}

} // namespace
} // namespace talvo::signin::test
