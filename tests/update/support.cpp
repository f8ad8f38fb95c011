#include "support.hpp"

#include "platform/process/process.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sstream>
#include <thread>

namespace talvo::update::test {

void TmpDirTest::SetUp() {
  path_.emplace("PATH");
  // The update folder goes under XDG_RUNTIME_DIR when that is set; tests that want it set it.
  runtime_dir_.emplace("XDG_RUNTIME_DIR", std::nullopt);
  std::string tmpl = (fs::temp_directory_path() / "talvo-update-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  tmp_ = tmpl;
  tmpdir_.emplace("TMPDIR", tmp_.string());
}

void TmpDirTest::TearDown() {
  std::error_code ec;
  fs::remove_all(tmp_, ec);
  tmpdir_.reset();
  runtime_dir_.reset();
  path_.reset();
}

fs::path fixture(const std::string& name) {
  return fs::path(TALVO_FIXTURES) / name;
}

std::string fixture_key_hex() {
  std::string s = read_text(fixture("installer-ed25519.pub.hex"));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
    s.pop_back();
  return s;
}

void write_foreign_key(const fs::path& pem) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  ASSERT_TRUE(key);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pem.c_str(), "w"), &BIO_free);
  ASSERT_TRUE(bio);
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr),
            1);
}

int run_signer(const fs::path& key, const fs::path& file, std::string* err) {
  process::Command cmd{TALVO_SIGN_TOOL, {"--key", key.string(), file.string()}};
  cmd.out = process::Stdio::Capture;
  cmd.err = process::Stdio::Capture;
  auto r = process::run(cmd);
  if (!r) return -1;
  if (err) *err = r->err;
  return r->exit_code;
}

std::string marker_script(const fs::path& marker) {
  return "#!/bin/sh\necho \"started $*\" >> '" + marker.string() + "'\nexit 0\n";
}

bool wait_for_file(const fs::path& p, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(p, ec) && fs::file_size(p, ec) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

} // namespace talvo::update::test
