// Installer signatures made by the signing tool: checked by the shell, and the signed .deb
// still a package for dpkg.
#include "platform/process/process.hpp"
#include "src/main/installer_signature.hpp"
#include "support.hpp"
#include "tests/support/run_captured.hpp"

#include <gtest/gtest.h>

namespace talvo::installer_signature {
namespace {

namespace test = talvo::update::test;
using talvo::test::run_captured;
using test::read_text;
using test::write_text;
namespace fs = std::filesystem;

class UpdateSignature : public test::TmpDirTest {
protected:
  fs::path key_ = test::fixture("installer-ed25519.key");
  std::string pub_ = test::fixture_key_hex();
};

// A minimal package built by dpkg-deb itself.
fs::path build_deb(const fs::path& dir) {
  fs::create_directories(dir / "pkg" / "DEBIAN");
  fs::create_directories(dir / "pkg" / "opt" / "talvo");
  EXPECT_TRUE(write_text(dir / "pkg" / "DEBIAN" / "control",
             "Package: talvo-fixture\nVersion: 1.0.0\nArchitecture: all\n"
             "Maintainer: Talvo <dev@talvo.example>\nDescription: update fixture\n"));
  EXPECT_TRUE(write_text(dir / "pkg" / "opt" / "talvo" / "hello", "hello\n"));
  fs::path deb = dir / "talvo-fixture.deb";
  auto out = run_captured(
      {"dpkg-deb", "--root-owner-group", "--build", (dir / "pkg").string(), deb.string()});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  return deb;
}

TEST_F(UpdateSignature, TrailerSignedByToolVerifies) {
  fs::path f = tmp_ / "Talvo.AppImage";
  const std::string content = "#!/bin/sh\nexit 0\n";
  ASSERT_TRUE(write_text(f, content));
  EXPECT_EQ(is_signed(f).value(), false);
  EXPECT_EQ(verify(f, pub_).error(), VerifyError::Missing);

  ASSERT_EQ(test::run_signer(key_, f), 0);
  const std::string signed_bytes = read_text(f);
  ASSERT_EQ(signed_bytes.size(), content.size() + 80);
  EXPECT_EQ(signed_bytes.substr(0, content.size()), content); // the file's own bytes untouched
  EXPECT_TRUE(is_signed(f).value());
  EXPECT_TRUE(verify(f, pub_));

  // The script still runs as it did.
  fs::permissions(f, fs::perms::owner_all);
  EXPECT_EQ(run_captured({f.string()}).exit_code, 0);

  // Signing twice is refused, and the file stays as it was.
  std::string err;
  EXPECT_EQ(test::run_signer(key_, f, &err), 1);
  EXPECT_NE(err.find("already signed"), std::string::npos) << err;
  EXPECT_EQ(read_text(f), signed_bytes);

  // The key setting: empty, short or not hex trusts nothing; another key rejects.
  EXPECT_EQ(verify(f, "").error(), VerifyError::NoPublisher);
  EXPECT_EQ(verify(f, pub_.substr(2)).error(), VerifyError::NoPublisher);
  EXPECT_EQ(verify(f, std::string(64, 'g')).error(), VerifyError::NoPublisher);
  std::string other = pub_;
  other[0] = other[0] == '0' ? '1' : '0';
  EXPECT_EQ(verify(f, other).error(), VerifyError::Invalid);
  EXPECT_EQ(verify(tmp_ / "missing.AppImage", pub_).error(), VerifyError::Unreadable);
}

TEST_F(UpdateSignature, SignatureIsBoundToItsLayoutAndContent) {
  // A trailer does not pass as the .deb member, nor the other way round.
  fs::path app = tmp_ / "x.AppImage";
  ASSERT_TRUE(write_text(app, "!<arch>\n"));
  ASSERT_EQ(test::run_signer(key_, app), 0);
  fs::copy_file(app, tmp_ / "x.deb");
  EXPECT_EQ(verify(tmp_ / "x.deb", pub_).error(), VerifyError::Missing);

  fs::path deb = tmp_ / "y.deb";
  ASSERT_TRUE(write_text(deb, "!<arch>\n"));
  ASSERT_EQ(test::run_signer(key_, deb), 0);
  EXPECT_TRUE(verify(deb, pub_));
  fs::copy_file(deb, tmp_ / "y.AppImage");
  EXPECT_EQ(verify(tmp_ / "y.AppImage", pub_).error(), VerifyError::Missing);

  // A signature block moved onto other content of the same length.
  std::string moved = read_text(app);
  moved[0] = '?';
  ASSERT_TRUE(write_text(tmp_ / "z.AppImage", moved));
  EXPECT_EQ(verify(tmp_ / "z.AppImage", pub_).error(), VerifyError::Invalid);
}

TEST_F(UpdateSignature, SignedDebStaysAPackage) {
  fs::path deb = build_deb(tmp_);
  ASSERT_EQ(test::run_signer(key_, deb), 0);
  EXPECT_TRUE(verify(deb, pub_));

  auto members = run_captured({"ar", "t", deb.string()});
  EXPECT_EQ(members.out, "debian-binary\ncontrol.tar.xz\ndata.tar.xz\n_talvosig\n");
  auto info = run_captured({"dpkg-deb", "--info", deb.string()});
  EXPECT_EQ(info.exit_code, 0) << info.err;
  EXPECT_NE(info.out.find("Package: talvo-fixture"), std::string::npos) << info.out;
  auto contents = run_captured({"dpkg-deb", "--contents", deb.string()});
  EXPECT_EQ(contents.exit_code, 0) << contents.err;
  EXPECT_NE(contents.out.find("./opt/talvo/hello"), std::string::npos) << contents.out;

  // A changed byte inside the data member breaks the signature.
  std::string bytes = read_text(deb);
  bytes[bytes.size() / 2] ^= 0x01;
  ASSERT_TRUE(write_text(tmp_ / "tampered.deb", bytes));
  EXPECT_EQ(verify(tmp_ / "tampered.deb", pub_).error(), VerifyError::Invalid);
}

TEST_F(UpdateSignature, ToolRefusals) {
  std::string err;
  fs::path not_ar = tmp_ / "fake.deb";
  ASSERT_TRUE(write_text(not_ar, "plain text"));
  EXPECT_EQ(test::run_signer(key_, not_ar, &err), 1);
  EXPECT_NE(err.find("not an ar archive"), std::string::npos) << err;
  EXPECT_EQ(read_text(not_ar), "plain text");

  // A key that is not Ed25519.
  fs::path rsa = tmp_ / "rsa.pem";
  ASSERT_EQ(run_captured({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                          "rsa_keygen_bits:1024", "-out", rsa.string()})
                .exit_code,
            0);
  fs::path f = tmp_ / "a.exe";
  ASSERT_TRUE(write_text(f, "MZ"));
  EXPECT_EQ(test::run_signer(rsa, f, &err), 1);
  EXPECT_NE(err.find("not Ed25519"), std::string::npos) << err;
  EXPECT_EQ(test::run_signer(tmp_ / "nokey.pem", f, &err), 1);
  EXPECT_EQ(read_text(f), "MZ");

  process::Command usage{TALVO_SIGN_TOOL, {f.string()}};
  EXPECT_EQ(process::run(usage).value().exit_code, 2);
}

} // namespace
} // namespace talvo::installer_signature
