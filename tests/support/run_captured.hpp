// A program run to its end with its output captured, for tests that drive command-line tools.
// Users link talvo_process.
#pragma once

#include "platform/process/process.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace talvo::test {

// argv[0] is looked up on PATH. A program that cannot be started is a test failure and gives
// exit code -1 and no output.
inline process::Output run_captured(std::vector<std::string> argv) {
  process::Command cmd{argv.front(), {argv.begin() + 1, argv.end()}};
  cmd.out = process::Stdio::Capture;
  cmd.err = process::Stdio::Capture;
  auto r = process::run(cmd);
  EXPECT_TRUE(r) << argv.front() << ": " << r.error();
  return r ? *r : process::Output{};
}

} // namespace talvo::test
