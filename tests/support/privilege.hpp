// Whether the test runs as the machine's real root, for tests that need files of another user.
// Inside an unprivileged user namespace (scripts/test run by a normal user) the process is uid 0
// of its own namespace, yet cannot give a file to anybody else: that is not the real root.
#pragma once

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace talvo::test {

inline bool real_root() {
  if (::geteuid() != 0) return false;
  // The first namespace maps every id to itself; a user namespace maps a smaller range.
  std::ifstream map("/proc/self/uid_map");
  unsigned long inside = 1, outside = 1, count = 0;
  map >> inside >> outside >> count;
  return inside == 0 && outside == 0 && count == 4294967295UL;
}

} // namespace talvo::test

// Skips the test, loudly, unless it runs as the real root.
#define TALVO_REQUIRE_REAL_ROOT()                                                                  \
  do {                                                                                             \
    if (!::talvo::test::real_root())                                                               \
      GTEST_SKIP() << "SKIPPED: needs the real root (a file or folder of another user)";           \
  } while (0)
