// Whether the session's Secret Service answers, for tests of the credential store. Under
// dbus-keyring-session (TALVO_TEST_KEYRING=1) a keyring that does not answer is a failure,
// elsewhere a skip. Users link talvo_credstore.
#pragma once

#include "platform/credstore/credstore.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace talvo::test {

inline bool keyring_reachable() {
  auto entry = credstore::open("test.talvo.probe", "shared");
  if (!entry) return false;
  auto got = credstore::get_password(*entry);
  return got || got.error().kind == credstore::ErrorKind::NoEntry;
}

} // namespace talvo::test

#define TALVO_REQUIRE_KEYRING()                                                                    \
  do {                                                                                             \
    if (!::talvo::test::keyring_reachable()) {                                                     \
      if (std::getenv("TALVO_TEST_KEYRING")) FAIL() << "the test keyring does not answer";         \
      GTEST_SKIP() << "no Secret Service reachable";                                               \
    }                                                                                              \
  } while (0)
