// A test's own sign-in directory and a clean switch; store tests also start with no record.
#pragma once

#include "src/signin/watcher.hpp"
#include "tests/signin-shell/support.hpp"

#include <fstream>

namespace talvo::signin::test {

class SigninDirTest : public ::testing::Test {
protected:
  // LAST_SEEN is shared by the whole process, so a value from an earlier test would carry over.
  void SetUp() override { LAST_SEEN.store(0); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  bool lock_exists() const { return std::filesystem::exists(dir() / "device.lock"); }
  void write_stamp(const std::string& text) {
    std::filesystem::create_directories(dir());
    std::ofstream(dir() / "signed-out-at") << text;
  }

private:
  // Must stay the first member: dir_env_ reads its path when built, and is undone before the
  // folder goes.
  TempDir dir_;
  ScopedEnv dir_env_{"TALVO_SIGNIN_DIR", dir_.path().string()};
  ScopedEnv switch_env_{"TALVO_SHARED_SIGNIN", std::nullopt};
};

class SigninStoreTest : public SigninDirTest {
protected:
  void SetUp() override {
    SigninDirTest::SetUp();
    TALVO_REQUIRE_KEYRING();
    clear_shared_record();
  }
  // The keyring outlives the test, so the record is also cleared afterwards.
  void TearDown() override { clear_shared_record(); }
};

} // namespace talvo::signin::test
