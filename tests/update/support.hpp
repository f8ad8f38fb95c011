// Helpers of the update tests: a private TMPDIR per test, files, base64, keys, the signer.
#pragma once

#include "tests/support/base64.hpp"
#include "tests/support/env.hpp"
#include "tests/support/files.hpp"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvo::update::test {

namespace fs = std::filesystem;

// Gives each test a fresh temporary folder and points TMPDIR at it; XDG_RUNTIME_DIR is unset.
// TMPDIR, XDG_RUNTIME_DIR and PATH are put back as they were when the test ends.
class TmpDirTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  fs::path tmp_;

private:
  // Put back in TearDown: the next test of this process builds its fixture before its own SetUp.
  std::optional<talvo::test::ScopedEnv> path_, runtime_dir_, tmpdir_;
};

using talvo::test::read_text;
using talvo::test::write_text;
using talvo::test::base64;

fs::path fixture(const std::string& name);
std::string fixture_key_hex();
// Writes a fresh Ed25519 private key as PEM: a publisher we do not trust.
void write_foreign_key(const fs::path& pem);
// Runs the signing tool; gives its exit code, with its error output in *err.
int run_signer(const fs::path& key, const fs::path& file, std::string* err = nullptr);

// A shell script that appends one line to `marker` when it runs; its own end is `exit 0`, so
// bytes after it (the signature) are never read.
std::string marker_script(const fs::path& marker);

// Waits until the file exists and is not empty, up to the limit.
bool wait_for_file(const fs::path& p, std::chrono::milliseconds limit);

} // namespace talvo::update::test
