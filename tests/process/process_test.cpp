// Programs started through platform/process: the descriptors they get, and the handle of a
// program left running (its end, its reaping, no signal to a stranger).
#include "platform/process/process.hpp"
#include "tests/support/fd_lists.hpp"
#include "tests/support/env.hpp"
#include "tests/support/files.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvo::process::Command;
using talvo::process::Stdio;

namespace {

// The descriptor numbers in the lister's file(s) under `dir`, one list per file.
std::vector<std::vector<int>> lists(const fs::path& dir) {
  std::vector<std::vector<int>> out;
  for (const auto& list : talvo::test::fd_lists(dir))
    out.push_back(list.fds);
  return out;
}

bool gone(int pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH; // not even a zombie holds the id
}

} // namespace

// The parent holds descriptors that a child would inherit (no close-on-exec, as a library
// may leave them); none of them reaches a started program, whatever its streams are.
TEST(ProcessStart, OnlyTheStandardStreamsReachTheProgram) {
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  const int file = ::open("/dev/urandom", O_RDONLY);
  ASSERT_GE(file, 0);
  struct Row {
    const char* name;
    Stdio out;
    bool wait;
  };
  for (const Row& row :
       {Row{"run, streams inherited", Stdio::Inherit, true},
        Row{"run, output captured", Stdio::Capture, true}, Row{"spawn", Stdio::Null, false}}) {
    SCOPED_TRACE(row.name);
    talvo::test::TempDir dir("talvo-fds");
    ::setenv("TALVO_FD_LIST_DIR", dir.path().c_str(), 1);
    Command cmd{.program = TALVO_TEST_FD_LISTER, .out = row.out, .err = row.out};
    if (row.wait) {
      auto r = talvo::process::run(cmd, 10s);
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->exit_code, 0);
    } else {
      auto child = talvo::process::spawn(cmd);
      ASSERT_TRUE(child.has_value()) << child.error();
      ASSERT_TRUE(talvo::test::wait_until([&] { return !child->running(); }, 10s));
    }
    EXPECT_EQ(lists(dir.path()), (std::vector<std::vector<int>>{{0, 1, 2}}));
  }
  ::close(leaky[0]);
  ::close(leaky[1]);
  ::close(file);
}

TEST(ProcessSpawned, EndKillsAndReapsAProgramThatRunsOn) {
  auto child = talvo::process::spawn({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_TRUE(child->running());
  const auto t0 = std::chrono::steady_clock::now();
  child->end();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(child->running());
  EXPECT_TRUE(gone(child->pid()));
  child->end(); // already ended: returns at once, signals nothing
}

TEST(ProcessSpawned, ProgramThatEndsIsReapedWithoutEnd) {
  auto child = talvo::process::spawn({.program = "true"});
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE(talvo::test::wait_until([&] { return !child->running(); }, 10s));
  EXPECT_TRUE(gone(child->pid()));

  // A released one too: its id is given back once it ends.
  auto pid = talvo::process::spawn_detached({.program = "true"});
  ASSERT_TRUE(pid.has_value()) << pid.error();
  EXPECT_TRUE(talvo::test::wait_until([&] { return gone(*pid); }, 10s));

  // On a PATH of readable folders only: a folder the user may not search (root's own, on a
  // PATH that sudo or runuser kept) makes the search end in "Permission denied" instead.
  const talvo::test::ScopedEnv path("PATH", "/usr/bin:/bin");
  auto missing = talvo::process::spawn({.program = "talvo-no-such-program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
}
