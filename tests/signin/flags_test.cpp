// The sign-in flags of the real shell binary, with no display, in a keyring of their own
// (dbus-keyring-session) and with the application host on the local test server.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include "shared-signin/src/ctx.hpp"
#include "shared-signin/src/lock.hpp"
#include "tests/signin/common.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/privilege.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvo::signin::test {
namespace {

const std::string kToken = "FLAGSrecognisable/Secret+Token=";

class SigninFlagsBinary : public ::testing::Test {
protected:
  void SetUp() override {
    TALVO_REQUIRE_KEYRING();
    ASSERT_TRUE(store_delete(ctx_));
  }
  void TearDown() override { (void)store_delete(ctx_); }

  RunResult shell(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), TALVO_SIGNIN_BINARY);
    for (const char* v : {"-DISPLAY", "-WAYLAND_DISPLAY", "-TALVO_SHARED_SIGNIN"})
      env.push_back(v);
    env.push_back("TALVO_SIGNIN_DIR=" + dir_.path().string());
    return run(args, env);
  }
  void put_record() { ASSERT_TRUE(store_write(ctx_, SharedRecord::make("u1", kToken)->to_json())); }
  bool has_entry() {
    auto r = read_record(ctx_);
    return r && r->has_value();
  }

  TempDir dir_;
  SigninCtx ctx_ = make_ctx(dir_.path()); // the real entry: this keyring is the test's own
};

TEST_F(SigninFlagsBinary, State) {
  auto out = shell({"--talvo-signin-state"});
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.out, "shared sign-in: signed out\n");
  EXPECT_EQ(out.err, "");
  put_record();
  for (auto args : std::vector<std::vector<std::string>>{
           {"--talvo-signin-state"},
           {"--talvo-signin-state", "--talvo-signout"},
           {"--talvo-signout", "https://app.talvo.example/x", "--talvo-signin-state"}}) {
    out = shell(args);
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.out, "shared sign-in: signed in\n");
    EXPECT_EQ(out.err, "");
  }
  EXPECT_TRUE(has_entry()); // both flags: no sign-out
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "signed-out-at"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "device.lock"));
  // A store that cannot be reached reads as signed out.
  out = shell({"--talvo-signin-state"}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"});
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.out, "shared sign-in: signed out\n");
  EXPECT_EQ(out.err, "");
}

TEST_F(SigninFlagsBinary, SignOutReachesServer) {
  TlsServer server(reply(200, "{}"));
  put_record();
  auto out = shell({"--talvo-signout"}, {"TALVO_SHARED_SIGNIN=0"});
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.out, "shared sign-in: signed out (record removed)\n");
  EXPECT_EQ(out.err, "");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/auth/logout");
  EXPECT_EQ(seen[0].header("user-agent"), "TalvoDesktop-Signin/0.1.0");
  EXPECT_EQ(seen[0].body, R"({"everywhere":true,"refreshToken":")" + kToken + R"("})");
  EXPECT_FALSE(has_entry());
  auto stamp = signed_out_at(dir_.path());
  EXPECT_GT(stamp, 0);

  out = shell({"--talvo-signout"});
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.out, "shared sign-in: signed out (no record)\n");
  EXPECT_EQ(out.err, "");
  EXPECT_GT(signed_out_at(dir_.path()), stamp);
  EXPECT_EQ(server.seen().size(), 1u);
}

// Behind an office proxy the logout goes through the tunnel to the server.
TEST_F(SigninFlagsBinary, SignOutThroughAProxyReachesServer) {
  TlsServer server(reply(200, "{}"));
  talvo::test::ConnectProxy proxy(talvo::test::ConnectProxy::Mode::Tunnel);
  put_record();
  auto out = shell({"--talvo-signout"},
                   {"https_proxy=" + proxy.url(), "-HTTPS_PROXY", "-no_proxy", "-NO_PROXY"});
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.out, "shared sign-in: signed out (record removed)\n");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/auth/logout");
  EXPECT_EQ(seen[0].body, R"({"everywhere":true,"refreshToken":")" + kToken + R"("})");
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{"CONNECT app.talvo.example:443 HTTP/1.1"});
  EXPECT_FALSE(has_entry());
}

TEST_F(SigninFlagsBinary, HeldLockIsBusy) {
  put_record();
  auto held = acquire_lock(dir_.path(), 0ms);
  ASSERT_TRUE(held);
  auto out = shell({"--talvo-signout"});
  EXPECT_EQ(out.code, 2);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "shared sign-in: sign-out failed (busy)\n");
  EXPECT_GE(out.elapsed.count(), 2.9);
  EXPECT_LT(out.elapsed.count(), 5.0);
  EXPECT_TRUE(has_entry());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "signed-out-at"));
}

TEST_F(SigninFlagsBinary, StoreFailureIsNoVault) {
  auto out = shell({"--talvo-signout"}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"});
  EXPECT_EQ(out.code, 2);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "shared sign-in: sign-out failed (no-vault)\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "device.lock"));
}

void age_file(const std::filesystem::path& p, std::chrono::seconds age) {
  std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - age);
}

// In a PID namespace the shell has the same process id on every run, so it meets the
// temporary stamp file that its own earlier, killed run left behind.
TEST_F(SigninFlagsBinary, SignOutPastALeftoverOfTheSamePid) {
  ASSERT_TRUE(talvo::test::write_text(dir_.path() / "signed-out-at", "1000\n"));
  std::vector<std::filesystem::path> leftovers;
  for (int pid : {1, 2}) {
    leftovers.push_back(dir_.path() / ("signed-out-at." + std::to_string(pid) + ".0.tmp"));
    ASSERT_TRUE(talvo::test::write_text(leftovers.back(), "17\n"));
    age_file(leftovers.back(), 1h);
  }
  std::vector<std::string> env = {"TALVO_SIGNIN_DIR=" + dir_.path().string()};
  for (const char* v : {"-DISPLAY", "-WAYLAND_DISPLAY", "-TALVO_SHARED_SIGNIN"})
    env.push_back(v);
  auto before = now_ms();
  // With a /proc of its own namespace, as a container gives it: tools that look up their own
  // threads there (the leak checker of a sanitizer build) find them by the ids they know.
  auto out = run({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", TALVO_SIGNIN_BINARY,
                  "--talvo-signout"},
                 env);
  std::printf("sign-out in a PID namespace: exit %d, stamp 1000 -> %lld\n", out.code,
              static_cast<long long>(signed_out_at(dir_.path())));
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, "shared sign-in: signed out (no record)\n");
  EXPECT_GE(signed_out_at(dir_.path()), before);
  for (const auto& p : leftovers)
    EXPECT_FALSE(std::filesystem::exists(p)) << p;
}

// A sign-in folder on a full disk (a tiny tmpfs in a mount namespace of its own): the stamp is
// rewritten in place, and where there is no stamp to rewrite the sign-out says it told nobody.
TEST_F(SigninFlagsBinary, SignOutOnAFullDisk) {
  const char* script = R"(set -e
mnt=$1; out=$2; shift 2
mount -t tmpfs -o size=64k,mode=0700 talvo-full "$mnt"
mkdir -m 700 "$mnt/signin"
[ -n "$STAMP" ] && printf '%s\n' "$STAMP" > "$mnt/signin/signed-out-at"
dd if=/dev/zero of="$mnt/fill" bs=4k 2>/dev/null || true
rc=0
"$@" || rc=$?
cp "$mnt/signin/signed-out-at" "$out/stamp" 2>/dev/null || true
ls -a "$mnt/signin" > "$out/listing"
exit $rc
)";
  struct Row {
    const char* stamp; // the stamp before, or "" for none
    int code;
    const char* out;
  };
  for (const Row& row :
       {Row{"1000", 0, "shared sign-in: signed out (no record)\n"}, Row{"", 2, ""}}) {
    SCOPED_TRACE(row.stamp);
    TempDir work;
    const auto mnt = work.path() / "mnt", out_dir = work.path() / "out";
    std::filesystem::create_directories(mnt);
    std::filesystem::create_directories(out_dir);
    const auto folder = mnt / "signin";
    std::vector<std::string> env = {"TALVO_SIGNIN_DIR=" + folder.string(),
                                    std::string("STAMP=") + row.stamp};
    for (const char* v : {"-DISPLAY", "-WAYLAND_DISPLAY", "-TALVO_SHARED_SIGNIN"})
      env.push_back(v);
    auto before = now_ms();
    auto out = run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script,
                    "sh", mnt.string(), out_dir.string(), TALVO_SIGNIN_BINARY, "--talvo-signout"},
                   env);
    const auto stamp = parse_stamp(talvo::test::read_text(out_dir / "stamp"));
    std::printf("full disk, stamp before '%s': exit %d, stamp after %lld\n  stdout: %s  stderr: %s",
                row.stamp, out.code, static_cast<long long>(stamp), out.out.c_str(),
                out.err.c_str());
    EXPECT_EQ(out.code, row.code) << out.err;
    EXPECT_EQ(out.out, row.out);
    if (row.code == 0) {
      EXPECT_GE(stamp, before);
      EXPECT_EQ(out.err, "");
    } else {
      EXPECT_EQ(stamp, 0);
      EXPECT_TRUE(out.err.starts_with("shared sign-in: sign-out failed (no-stamp): no record; "))
          << out.err;
      EXPECT_NE(out.err.find(folder.string()), std::string::npos) << out.err;
      EXPECT_NE(out.err.find("No space left on device"), std::string::npos) << out.err;
      EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1) << out.err;
    }
    // No temporary file is left behind on the full disk.
    EXPECT_EQ(talvo::test::read_text(out_dir / "listing").find(".tmp"), std::string::npos)
        << talvo::test::read_text(out_dir / "listing");
  }
}

// Without XDG_RUNTIME_DIR the folder's name in the shared temporary folder is known to every
// user; one who makes it first cannot keep this user signed in.
TEST_F(SigninFlagsBinary, SignOutPastAnotherUsersFolder) {
  TALVO_REQUIRE_REAL_ROOT();
  TlsServer server(reply(200, "{}"));
  put_record();
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);
  char name[40];
  std::snprintf(name, sizeof name, "talvo-signin-%08x", home_hash("/home/ana"));
  const auto planted = tmp.path() / name;
  ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);

  std::vector<std::string> env = {"-TALVO_SIGNIN_DIR", "-XDG_RUNTIME_DIR",
                                  "TMPDIR=" + tmp.path().string(), "HOME=/home/ana"};
  for (const char* v : {"-DISPLAY", "-WAYLAND_DISPLAY", "-TALVO_SHARED_SIGNIN"})
    env.push_back(v);
  auto out = run({TALVO_SIGNIN_BINARY, "--talvo-signout"}, env);
  std::printf("past another user's folder: exit %d, record %s\n  stdout: %s  stderr: %s", out.code,
              has_entry() ? "kept" : "removed", out.out.c_str(), out.err.c_str());
  EXPECT_FALSE(has_entry());
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/auth/logout");
  EXPECT_EQ(out.code, 2);
  EXPECT_EQ(out.out, "");
  const std::string line =
      "shared sign-in: sign-out failed (no-stamp): record removed; sign-in folder " +
      planted.string() +
      " not used (owned by another user); other shells learn of the sign-out only when their "
      "next refresh fails\n";
  EXPECT_NE(out.err.find(line), std::string::npos) << out.err;
  EXPECT_EQ(out.err.find("FLAGSrecognisable"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(planted));
}

// The failure paths with a recognisable token in the store: nothing of it is ever printed.
TEST_F(SigninFlagsBinary, NoSecretInAnyOutput) {
  std::vector<RunResult> outs;
  {
    TlsServer server(reply(500, R"({"echo":")" + kToken + R"("})"));
    put_record();
    outs.push_back(shell({"--talvo-signin-state"}));
    outs.push_back(shell({"--talvo-signout"}));
  }
  put_record();
  outs.push_back(shell({"--talvo-signout"})); // no server at all
  put_record();
  {
    TlsServer server(reply(401, "{}"), {.cert = "untrusted.pem", .key = "untrusted.key"});
    outs.push_back(shell({"--talvo-signout"}));
  }
  auto held = acquire_lock(dir_.path(), 0ms);
  outs.push_back(shell({"--talvo-signout"}));
  release_lock(*held);
  outs.push_back(
      shell({"--talvo-signout"}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"}));
  for (const auto& o : outs) {
    EXPECT_EQ(o.out.find("FLAGSrecognisable"), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find("FLAGSrecognisable"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("[talvo-signin]"), std::string::npos) << o.err;
  }
}

} // namespace
} // namespace talvo::signin::test
