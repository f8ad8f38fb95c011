// Record text, hand-off address, stamp, directory name and lock: tables and real processes.
#include "platform/credstore/credstore.hpp"
#include "shared-signin/src/lock.hpp"
#include "shared-signin/src/record.hpp"
#include "shared-signin/src/url.hpp"
#include "src/signin/flags.hpp"
#include "tests/signin/common.hpp"
#include "tests/support/privilege.hpp"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace talvo::signin::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces the sanitizers with macros and Clang through __has_feature, so both ways are
// asked. The folder-ops helper reads the result before it caps its address space.
constexpr bool kAddressSpaceSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSpaceSanitizer =
    __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kAddressSpaceSanitizer = false;
#endif

// Sixteen characters are the shortest token a record accepts; the tests use the same text without
// its last letter as the one that is too short.
const std::string kTok16 = "abcdefghijklmnop";

// One input for parse_record. updated_at is compared only for rows that should parse, so refused
// rows leave it at 0.
struct RecordRow {
  std::string text;
  bool ok;
  std::int64_t updated_at = 0;
};

TEST(SigninRecord, ReaderTable) {
  // The closing brace is left off so that rows can append members before they close the object.
  // Used alone, it is the row for cut-off text.
  const std::string obj = R"({"v":1,"user_id":"u1","refresh_token":"abcdefghijklmnop")";
  const RecordRow rows[] = {
      {obj + "}", true, 0},
      {obj + R"(,"updated_at":5})", true, 5},
      {obj + R"(,"updated_at":-5})", true, -5},
      {obj + R"(,"updated_at":9223372036854775807})", true, 9223372036854775807},
      {obj + R"(,"updated_at":9223372036854775808})", false},
      {R"({"updated_at":7,"refresh_token":"abcdefghijklmnop","user_id":"u1","v":1})", true, 7},
      // Other members are skipped whatever they hold, also twice.
      {obj + R"(,"x":[1,{"v":2}],"y":{"a":[null]},"x":true,"z":null,"w":1.5})", true, 0},
      {obj + R"(,"v":1})", false},
      {obj + R"(,"user_id":"u1"})", false},
      {obj + R"(,"updated_at":1,"updated_at":1})", false},
      {obj + R"(,"updated_at":null})", false},
      {obj + R"(,"updated_at":1.0})", false},
      {obj + R"(,"updated_at":"1"})", false},
      {R"({"user_id":"u1","refresh_token":"abcdefghijklmnop"})", false},
      {R"({"v":1,"refresh_token":"abcdefghijklmnop"})", false},
      {R"({"v":1,"user_id":"u1"})", false},
      {R"({"v":2,"user_id":"u1","refresh_token":"abcdefghijklmnop"})", false},
      {R"({"v":"1","user_id":"u1","refresh_token":"abcdefghijklmnop"})", false},
      {R"({"v":1.0,"user_id":"u1","refresh_token":"abcdefghijklmnop"})", false},
      {R"({"v":256,"user_id":"u1","refresh_token":"abcdefghijklmnop"})", false},
      {R"({"v":-1,"user_id":"u1","refresh_token":"abcdefghijklmnop"})", false},
      {R"({"v":[1],"user_id":"u1","refresh_token":"abcdefghijklmnop"})", false},
      {R"({"v":1,"user_id":"u1","refresh_token":{"t":"abcdefghijklmnop"}})", false},
      {R"({"v":1,"user_id":"u\u0031","refresh_token":"abcdefghijklmn\/p"})", true, 0},
      // Array form.
      {R"([1,"u1","abcdefghijklmnop",5])", true, 5},
      {R"([1,"u1","abcdefghijklmnop"])", true, 0},
      {R"([1,"u1"])", false},
      {R"([1,"u1","abcdefghijklmnop",5,6])", false},
      {R"([1,"u1","abcdefghijklmnop",null])", false},
      {R"([1,"u1",["abcdefghijklmnop"]])", false},
      {"[]", false},
      // White space.
      {" \t\r\n" + obj + "} \n", true, 0},
      {obj + "}x", false},
      {obj + "}{}", false},
      {obj + "} \f", false},
      {obj + "}" + std::string("\0", 1), false},
      {obj + "}" + std::string("\0{}", 3), false},
      {"\xEF\xBB\xBF" + obj + "}", false},
      {obj + "} \xEF\xBB\xBF", false},
      {"", false},
      {"  \n", false},
      {"null", false},
      {"\"abc\"", false},
      {obj, false},
      // Field rules.
      {R"({"v":1,"user_id":"","refresh_token":"abcdefghijklmnop"})", false},
      {R"({"v":1,"user_id":")" + std::string(65, 'a') + R"(","refresh_token":"abcdefghijklmnop"})",
       false},
      {R"({"v":1,"user_id":")" + std::string(64, 'a') + R"(","refresh_token":"abcdefghijklmnop"})",
       true, 0},
      {R"({"v":1,"user_id":"u 1","refresh_token":"abcdefghijklmnop"})", false},
      {R"({"v":1,"user_id":"\u00e9","refresh_token":"abcdefghijklmnop"})", false},
      {R"({"v":1,"user_id":"u1","refresh_token":"abcdefghijklmno"})", false},
      {R"({"v":1,"user_id":"u1","refresh_token":"abcdefgh ijklmnop"})", false},
      {R"({"v":1,"user_id":"u1","refresh_token":"abcdefgh%ijklmnop"})", false},
      {R"({"v":1,"user_id":"u1","refresh_token":"+/=~abcdefghijklmnop"})", true, 0},
  };
  for (const auto& row : rows) {
    auto rec = parse_record(row.text);
    EXPECT_EQ(rec.has_value(), row.ok) << row.text;
    // A row that parses against expectation is reported by the check above; its stamp would mean
    // nothing.
    if (rec && row.ok) {
      EXPECT_EQ(rec->updated_at(), row.updated_at) << row.text;
    }
  }
}

TEST(SigninRecord, WriterIsByteExact) {
  const std::string example =
      R"({"v":1,"user_id":"u1","refresh_token":"abcdefghijklmnop","updated_at":1700000000000})";
  // Guards the example itself: an accidental edit to the text shows here before the writer is
  // blamed.
  ASSERT_EQ(example.size(), 84u);
  auto rec = parse_record(example);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->to_json(), example);
  // A record read from the array form is written back as an object, with the members in the fixed
  // order and the slash left unescaped.
  auto neg = parse_record(R"([1,"u-_9","a+b/c=d~e.f-g_hijk",-42])");
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->to_json(),
            R"({"v":1,"user_id":"u-_9","refresh_token":"a+b/c=d~e.f-g_hijk","updated_at":-42})");
}

TEST(SigninRecord, MakeValidatesAndStamps) {
  // The stamp must lie between two clock readings taken around the call, which shows that make()
  // sets it from the current time.
  auto before = now_ms();
  auto rec = SharedRecord::make(std::string(64, 'a'), std::string(4096, 'b'));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->v(), 1);
  EXPECT_GE(rec->updated_at(), before);
  EXPECT_LE(rec->updated_at(), now_ms());
  EXPECT_FALSE(SharedRecord::make(std::string(65, 'a'), kTok16));
  EXPECT_FALSE(SharedRecord::make("", kTok16));
  EXPECT_FALSE(SharedRecord::make("u1", std::string(4097, 'b')));
  EXPECT_FALSE(SharedRecord::make("u1", "abcdefghijklmno"));
  // A quote is refused in either field. Together with the refused backslash and control characters
  // in the alphabet test, this means an accepted token never needs escaping in JSON.
  EXPECT_FALSE(SharedRecord::make("u1", kTok16 + "\""));
  EXPECT_FALSE(SharedRecord::make("u\"1", kTok16));
}

TEST(SigninRecord, TokenAlphabet) {
  // Only the characters are judged here, so empty text passes; the length rule belongs to the
  // record, whose make() refuses short tokens.
  EXPECT_TRUE(token_chars_ok(""));
  EXPECT_TRUE(token_chars_ok("azAZ09+-./=_~"));
  // The bad character comes after two good ones, so a check that looked only at the start of the
  // text would fail here.
  for (char c : std::string(" %\"\\:,;!*@\n\x7f"))
    EXPECT_FALSE(token_chars_ok(std::string("ab") + c)) << int(c);
  EXPECT_FALSE(token_chars_ok("\xc3\xa9"));
  // The length is given because a string built from the literal alone would end at the NUL and
  // hold just "a".
  EXPECT_FALSE(token_chars_ok(std::string("a\0b", 3)));
}

TEST(SigninUrl, NextPathTable) {
  // Scheme and host are dropped, and what is left always starts with exactly one slash. "//evil/x"
  // has to become "/evil/x", because a browser reads an address with two leading slashes as
  // another host. Text without a scheme loses everything before its first slash, so "app/x" gives
  // "/x", and text with no path at all gives "/". Surrounding white space is trimmed, including
  // the Unicode em space.
  const std::pair<std::string, std::string> rows[] = {
      {"https://host/app/x?y=1#z", "/app/x?y=1#z"},
      {"https://host", "/"},
      {"https://host?q=1", "/?q=1"},
      {"https://host#f", "/#f"},
      {"app/x", "/x"},
      {"//evil/x", "/evil/x"},
      {"///a", "/a"},
      {"https:////evil/x", "/evil/x"},
      {"  /p  ", "/p"},
      {"\xe2\x80\x83/p\n", "/p"},
      {"", "/"},
      {"host", "/"},
      {"https://app.talvo.example/app/orvanel?standalone=1&sv=1.0.0.4",
       "/app/orvanel?standalone=1&sv=1.0.0.4"},
  };
  for (const auto& [in, want] : rows)
    EXPECT_EQ(next_path(in), want) << in;
}

TEST(SigninUrl, PercentEncodeAndSessionUrl) {
  // Everything but letters, digits and - . _ ~ is encoded, byte by byte and with upper-case hex
  // digits, so a two-byte "é" gives two escapes.
  EXPECT_EQ(percent_encode("a b/c~"), "a%20b%2Fc~");
  EXPECT_EQ(percent_encode("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(percent_encode(""), "");
  EXPECT_EQ(percent_encode("AZaz09-._~+&=%#\n"), "AZaz09-._~%2B%26%3D%25%23%0A");
  // The plus in the ticket must become %2B, as a bare one is commonly read as a space in a query.
  // The ? and = of the next path are encoded too, or they would run into the outer query.
  EXPECT_EQ(session_url("t+1", "/a?b=c"),
            "https://app.talvo.example/api/sso/session?ticket=t%2B1&next=%2Fa%3Fb%3Dc");
  EXPECT_TRUE(
      session_url("x", next_path("https://app.talvo.example/app/orvanel?standalone=1&sv=1.0.0.4"))
          .ends_with("&next=%2Fapp%2Forvanel%3Fstandalone%3D1%26sv%3D1.0.0.4"));
}

TEST(SigninStamp, ReaderTable) {
  // Text that is not one whole decimal number in the 64-bit range reads as 0, the same as a
  // missing file; overflow is not clamped. Unicode spaces around the number are trimmed like plain
  // ones. The literal with 42 is split in pieces because a hex escape takes in all hex digits that
  // follow it, so \xa042 would be one escape.
  const std::pair<std::string, std::int64_t> rows[] = {
      {"  1700000000000\n", 1700000000000},
      {"+5", 5},
      {"-7", -7},
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"12345678901234567890", 0},
      {"12a", 0},
      {"+", 0},
      {"-", 0},
      {"", 0},
      {"1 2", 0},
      {"0x10", 0},
      {"\xc2\xa0"
       "42\xe3\x80\x80",
       42},
      {"42\xff", 0},
  };
  for (const auto& [text, want] : rows)
    EXPECT_EQ(parse_stamp(text), want) << text;

  TempDir dir;
  EXPECT_EQ(signed_out_at(dir.path()), 0); // missing file
  std::ofstream(dir.path() / "signed-out-at") << "  1700000000000\n";
  EXPECT_EQ(signed_out_at(dir.path()), 1700000000000);
}

TEST(SigninStamp, WriteAlwaysGrows) {
  // The result is the larger of the clock and the last stamp plus one: with the clock at 4000, a
  // last stamp of 5000 gives 5001 and one of 0 gives 4000. At the largest value it stays put,
  // since adding one would overflow.
  EXPECT_EQ(next_stamp(4000, 5000), 5001);
  EXPECT_EQ(next_stamp(4000, 0), 4000);
  EXPECT_EQ(next_stamp(4000, INT64_MAX), INT64_MAX);
  TempDir dir;
  auto sub = dir.path() / "a" / "b";
  auto before = now_ms();
  ASSERT_TRUE(write_signed_out_at(sub)); // creates the folders
  auto first = signed_out_at(sub);
  EXPECT_GE(first, before);
  ASSERT_TRUE(write_signed_out_at(sub));
  EXPECT_GT(signed_out_at(sub), first); // also within one millisecond
  // This stamp lies far ahead of the clock, so the next one must be exactly one higher. The file
  // is read directly to check the digits and the newline as well.
  std::ofstream(sub / "signed-out-at") << "99999999999999\n";
  ASSERT_TRUE(write_signed_out_at(sub));
  std::ifstream in(sub / "signed-out-at");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "100000000000000\n");
  // Unreadable text counts as 0, so the clock decides the next stamp.
  std::ofstream(sub / "signed-out-at") << "garbage";
  ASSERT_TRUE(write_signed_out_at(sub));
  EXPECT_GE(signed_out_at(sub), before);
}

TEST(SigninStamp, NowMs) {
  auto a = now_ms();
  auto sys = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  EXPECT_LE(std::abs(sys - a), 1000);
}

TEST(SigninDir, NameFromHome) {
  // With no input the hash stays at its starting value, here the low half of the 64-bit FNV offset
  // basis.
  EXPECT_EQ(home_hash(""), 0x84222325u);
  // The low 32 bits of 64-bit FNV-1a, as the siblings compute them.
  EXPECT_EQ(home_hash("a"), static_cast<std::uint32_t>(0xaf63dc4c8601ec8cull));
  // Working in 32 bits gives the same low half as the full hash: the low bits of a product depend
  // only on the low bits of its factors, and the 64-bit prime ends in 0x1b3.
  std::uint32_t h = 0x84222325u;
  for (unsigned char c : std::string("/home/ana"))
    h = (h ^ c) * 0x1b3u;
  EXPECT_EQ(home_hash("/home/ana"), h);
  EXPECT_EQ(home_hash("a"), (0x84222325u ^ 'a') * 0x1b3u);

  // The name depends on the environment, so each case runs in a helper process. The override is
  // taken out there, or a value set for the test run would hide the computed name.
  auto dir_with = [](std::vector<std::string> env) {
    env.push_back("-TALVO_SIGNIN_DIR");
    auto r = run_helper({"signin-dir"}, env);
    return r.out;
  };
  // HOME unset, empty or not valid UTF-8 all end in the hash of empty text.
  EXPECT_EQ(dir_with({"XDG_RUNTIME_DIR=/run/u", "-HOME"}), "/run/u/talvo-signin-84222325");
  EXPECT_EQ(dir_with({"XDG_RUNTIME_DIR=/run/u", "HOME="}), "/run/u/talvo-signin-84222325");
  EXPECT_EQ(dir_with({"XDG_RUNTIME_DIR=/run/u", "HOME=\xff"}), "/run/u/talvo-signin-84222325");
  char name[40];
  std::snprintf(name, sizeof name, "talvo-signin-%08x", home_hash("/home/ana"));
  EXPECT_EQ(dir_with({"XDG_RUNTIME_DIR=/run/u", "HOME=/home/ana"}), std::string("/run/u/") + name);
  // An empty XDG_RUNTIME_DIR counts as unset, so TMPDIR is used next.
  EXPECT_EQ(dir_with({"XDG_RUNTIME_DIR=", "TMPDIR=/tt", "HOME=/home/ana"}),
            std::string("/tt/") + name);
  // The override is taken as given, even when relative, and no hash is added. An empty one, as in
  // the next check, counts as unset.
  EXPECT_EQ(run_helper({"signin-dir"}, {"TALVO_SIGNIN_DIR=rel/dir"}).out, "rel/dir");
  EXPECT_EQ(run_helper({"signin-dir"}, {"TALVO_SIGNIN_DIR=", "XDG_RUNTIME_DIR=/r", "-HOME"}).out,
            "/r/talvo-signin-84222325");
}

// Sets the access and modification times to the given age, so that tests of staleness need not
// wait; a negative age puts them in the future. A failed assertion returns from this function
// only, and the calling test goes on.
void set_age(const std::filesystem::path& p, std::chrono::milliseconds age) {
  auto t = std::chrono::system_clock::now() - age;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2] = {
      {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)},
      {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// A stamp write removes what writers killed between their write and their rename left, and
// nothing of a writer still at work.
TEST(SigninStamp, WriteRemovesOnlyDeadWritersFiles) {
  TempDir dir;
  const auto at = [&](const char* name) { return dir.path() / name; };
  // Files 7 and 8 stand for dead writers, with the two shapes of suffix a temporary name may have.
  // 9 is too young to judge, 10 is old but locked, and other.tmp does not have the stamp's name.
  for (const char* name : {"signed-out-at.7.0.tmp", "signed-out-at.8.00ff00ff00ff00ff.tmp",
                           "signed-out-at.9.0.tmp", "signed-out-at.10.0.tmp", "other.tmp"}) {
    std::ofstream(at(name)) << "17\n";
    set_age(at(name), 1h);
  }
  set_age(at("signed-out-at.9.0.tmp"), 0s); // just made
  // A flock belongs to the open file, not to the process, so the write below meets this lock
  // although it runs in the same process. The file must stay open until that write is over,
  // because closing it drops the lock.
  int held = ::open(at("signed-out-at.10.0.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0); // its writer is slow, not dead
  ASSERT_TRUE(write_signed_out_at(dir.path()));
  ::close(held);
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"signed-out-at", "signed-out-at.9.0.tmp",
                                         "signed-out-at.10.0.tmp", "other.tmp"}));
}

TEST(SigninLock, GuardWritesPidAndReleases) {
  TempDir dir;
  auto sub = dir.path() / "x" / "y";
  auto lock = sub / "device.lock";
  {
    // The folders do not exist yet, so taking the lock has to create them.
    auto g = acquire_lock(sub, 0ms);
    ASSERT_TRUE(g);
    std::ifstream in(lock);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, std::to_string(::getpid()) + "\n");
    // A second taker times out; zero means one attempt.
    auto start = std::chrono::steady_clock::now();
    // The taker is the same process and is refused all the same: the file counts, not who made it.
    auto again = acquire_lock(sub, 0ms);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, LockError::Kind::Timeout);
    EXPECT_LT(Seconds(std::chrono::steady_clock::now() - start).count(), 0.03);
    release_lock(*g);
    EXPECT_FALSE(std::filesystem::exists(lock));
    // Someone else's lock now: a second release of the old guard must not touch it.
    auto other = acquire_lock(sub, 0ms);
    ASSERT_TRUE(other);
    // The guard was already released by hand, so this call must do nothing.
    release_lock(*g);
    EXPECT_TRUE(std::filesystem::exists(lock));
  }
  // The file removed here belongs to "other", which is never released by hand, so its destructor
  // is what is checked.
  EXPECT_FALSE(std::filesystem::exists(lock)); // the scope released it
}

// A holder whose lock was taken over as stale, and who is still at work, must leave the new
// holder's file alone when it finishes.
TEST(SigninLock, ReleaseLeavesAnotherHoldersFile) {
  TempDir dir;
  const auto lock = dir.path() / "device.lock";
  auto first = acquire_lock(dir.path(), 0ms);
  ASSERT_TRUE(first);
  // Kept open, so that the new file cannot get the old one's inode number.
  int old_file = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_file, 0);
  // This is past the staleness, which the Staleness test places between 19.5 and 20.1 seconds.
  set_age(lock, 21s);
  auto second = acquire_lock(dir.path(), 0ms);
  ASSERT_TRUE(second);
  ::close(old_file);
  // The first guard does not know that it lost the lock, so held() alone cannot decide about
  // removing the file; the release has to recognise whose file is there.
  ASSERT_TRUE(first->held());
  release_lock(*first);
  EXPECT_TRUE(std::filesystem::exists(lock)) << "removed the new holder's lock";
  // The second holder's lock must still keep others out, not merely exist as a file.
  EXPECT_FALSE(acquire_lock(dir.path(), 0ms));
  release_lock(*second);
  EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST(SigninLock, FolderThatCannotBeMade) {
  TempDir dir;
  // A regular file where a parent folder should be makes creating the folder fail, which is
  // reported as its own kind and not as a time-out.
  std::ofstream(dir.path() / "file") << "x";
  auto g = acquire_lock(dir.path() / "file" / "sub", 1s);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind, LockError::Kind::Folder);
  EXPECT_FALSE(g.error().text.empty());
}

TEST(SigninLock, Staleness) {
  TempDir dir;
  auto lock = dir.path() / "device.lock";
  std::ofstream(lock) << "1\n";
  // The lock grows older while the call waits: 19.5 seconds plus the 200 ms time-out is 19.7,
  // still below the staleness. An age nearer to 20 seconds could turn stale during the wait.
  set_age(lock, 19500ms);
  auto start = std::chrono::steady_clock::now();
  auto g = acquire_lock(dir.path(), 200ms);
  auto took = Seconds(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind, LockError::Kind::Timeout);
  // The lower bound shows that the time-out was waited out, the upper one that the pauses between
  // attempts do not overrun it by much.
  EXPECT_GE(took, 0.19);
  EXPECT_LT(took, 0.35);

  // A little in the future is fresh; more than the staleness ahead (a clock set back after
  // the holder died) is stale.
  set_age(lock, -19500ms);
  EXPECT_FALSE(acquire_lock(dir.path(), 0ms));
  set_age(lock, -1h);
  start = std::chrono::steady_clock::now();
  g = acquire_lock(dir.path(), 0ms);
  ASSERT_TRUE(g) << "a lock an hour in the future is stale";
  EXPECT_LT(Seconds(std::chrono::steady_clock::now() - start).count(), 0.03);
  release_lock(*g);
  // The release removed the file, so the last case needs a new one.
  std::ofstream(lock) << "1\n";

  set_age(lock, 20100ms);
  start = std::chrono::steady_clock::now();
  g = acquire_lock(dir.path(), 0ms); // taken over at once, without a pause
  ASSERT_TRUE(g);
  EXPECT_LT(Seconds(std::chrono::steady_clock::now() - start).count(), 0.03);
}

TEST(SigninLock, UnremovableStaleLockIsWaitedOn) {
  TempDir dir;
  auto lock = dir.path() / "device.lock";
  // A folder with something in it defeats rmdir() as well. The call must then wait out its time
  // like any other taker, neither reporting success nor giving up early.
  std::filesystem::create_directories(lock / "keep"); // unlink() cannot remove it
  set_age(lock, 60s);
  auto start = std::chrono::steady_clock::now();
  auto g = acquire_lock(dir.path(), 150ms);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind, LockError::Kind::Timeout);
  EXPECT_GE(Seconds(std::chrono::steady_clock::now() - start).count(), 0.14);
}

// Several processes take turns; each checks that no other is inside while it holds the lock.
TEST(SigninLock, ProcessesNeverHoldItAtOnce) {
  TempDir dir;
  // That makes 150 turns in all, which the number of lines in the log must match at the end.
  constexpr int kProcs = 6, kRounds = 25;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i) {
    // The child replaces itself with the helper at once, so it shares no guards or test state with
    // this process.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl(self_exe().c_str(), self_exe().c_str(), "--signin-helper", "contend",
              dir.path().c_str(), std::to_string(kRounds).c_str(), nullptr);
      ::_exit(127);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The helper exits with 2 when it could not get the lock in time and with 3 when it found
    // another process inside, so the printed status tells the two apart.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::ifstream in(dir.path() / "log");
  int lines = 0;
  for (std::string l; std::getline(in, l);)
    ++lines;
  EXPECT_EQ(lines, kProcs * kRounds);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "device.lock"));
}

TEST(SigninLock, KilledHolderIsTakenOverOnceStale) {
  TempDir dir;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(self_exe().c_str(), self_exe().c_str(), "--signin-helper", "hold", dir.path().c_str(),
            nullptr);
    ::_exit(127);
  }
  auto lock = dir.path() / "device.lock";
  // Waits up to 5 seconds for the helper to start and take the lock, because killing it sooner
  // would leave no file to test with.
  for (int i = 0; i < 500 && !std::filesystem::exists(lock); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(lock));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_FALSE(acquire_lock(dir.path(), 100ms)); // fresh: still counts
  set_age(lock, 21s);
  auto g = acquire_lock(dir.path(), 0ms);
  ASSERT_TRUE(g);
  std::ifstream in(lock);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The text must now be our pid: the old file was replaced by a new one and not merely adopted.
  EXPECT_EQ(text, std::to_string(::getpid()) + "\n");
}

// Released together against a 30 s old lock, several processes each try once: never two
// holders, whoever takes the stale lock over.
TEST(SigninLock, StaleTakeoverHasOneHolder) {
  TempDir dir;
  constexpr int kProcs = 8, kTrials = 500;
  // Counters seen by all the children of a trial: how many are inside now, the highest number
  // inside at once, and how often the lock was taken.
  struct Shared {
    std::atomic<int> inside;
    std::atomic<int> most;
    std::atomic<int> took;
  };
  // The mapping has to be shared, or each fork would get a copy of its own and the parent would
  // see only zeros.
  void* mem =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* shared = new (mem) Shared{};
  const auto lock = dir.path() / "device.lock";
  int doubled = 0, taken = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    std::ofstream(lock) << "1\n";
    set_age(lock, 30s);
    shared->inside = 0;
    shared->most = 0;
    shared->took = 0;
    // The children block on reading this pipe, which ends only when no process has the write end
    // open any more. That lines them up for one common start.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcs; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child first closes its copy of the write end, or its own read would never end. It
      // leaves through _exit, which runs no destructors, so objects inherited from the parent,
      // such as dir, are not torn down in the child.
      if (pid == 0) {
        ::close(gate[1]);
        char c;
        [[maybe_unused]] auto n = ::read(gate[0], &c, 1); // returns when the gate closes
        auto g = acquire_lock(dir.path(), 0ms);
        if (g) {
          ++shared->took;
          int now = ++shared->inside;
          // Raises "most" to "now" unless it is already as high. A failed exchange reloads m with
          // the current value, so a higher count stored by another child is never overwritten.
          for (int m = shared->most; now > m && !shared->most.compare_exchange_weak(m, now);) {
          }
          // Staying inside for a while gives a wrongly admitted second holder time to overlap and
          // be counted.
          std::this_thread::sleep_for(5ms);
          // The count goes down before the release. The other way round, the next rightful holder
          // could come in first and be counted as a second one.
          --shared->inside;
          release_lock(*g);
        }
        ::_exit(0);
      }
      pids.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]); // all released at one instant
    for (pid_t pid : pids)
      ::waitpid(pid, nullptr, 0);
    doubled += shared->most > 1;
    // More than one child may rightly take the lock in a trial, one after the other, so the test
    // asks only for at least one.
    taken += shared->took > 0;
    std::filesystem::remove(lock);
  }
  ::munmap(mem, sizeof(Shared));
  std::printf("stale takeover: %d of %d trials with two holders; taken over in %d\n", doubled,
              kTrials, taken);
  EXPECT_EQ(doubled, 0);
  // Without this, a lock that nobody ever took over would pass the check for two holders.
  EXPECT_EQ(taken, kTrials);
}

// A reader that runs while another process writes stamps over and over sees the old stamp or
// the new one, never an empty or half-written file.
TEST(SigninStamp, ReadersNeverSeeATornStamp) {
  TempDir dir;
  ASSERT_TRUE(write_signed_out_at(dir.path()));
  const auto first = signed_out_at(dir.path());
  ASSERT_GT(first, 0);
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // The child never leaves this loop by itself; the parent ends it with SIGKILL, which may
    // strike in the middle of a write.
    for (;;)
      (void)write_signed_out_at(dir.path());
  }
  // The reads start only after the stamp has grown by more than 10, so the writer is known to be
  // at work by then.
  ASSERT_TRUE(talvo::test::wait_until([&] { return signed_out_at(dir.path()) > first + 10; }, 5s));
  constexpr int kReads = 10000;
  int torn = 0;
  std::int64_t last = 0;
  for (int i = 0; i < kReads; ++i) {
    auto stamp = signed_out_at(dir.path());
    // Stamps only grow, so a smaller value than one seen before gives a torn read away: an empty
    // file would read as 0, and a cut-off number as a shorter one.
    torn += stamp < last || stamp < first;
    last = std::max(last, stamp);
  }
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  std::printf("stamp reads during writes: %d of %d torn\n", torn, kReads);
  EXPECT_EQ(torn, 0);
  // Shows that new stamps did arrive, so the reads really ran against writes.
  EXPECT_GT(last, first);
}

// What one helper run did to a sign-in folder that it should not trust, or should.
struct FolderRun {
  RunResult run;
  std::string lock, before, after; // helper output: lock outcome, stamp read, stamp after write
};

// Runs the helper and splits its one line of output into the three words. If the helper died
// before printing, they stay empty and the callers' comparisons fail.
FolderRun folder_ops(const std::vector<std::string>& env) {
  FolderRun f{run_helper({"folder-ops"}, env), {}, {}, {}};
  std::istringstream out(f.run.out);
  out >> f.lock >> f.before >> f.after;
  return f;
}

// Every entry under `root` (not following links): path, type, mode, owner and content of
// regular files.
std::string snapshot(const std::filesystem::path& root) {
  std::string out;
  struct stat st {};
  // lstat describes a link itself, so a link in place of the folder shows up as a link and not as
  // its target.
  if (::lstat(root.c_str(), &st) != 0) return "absent";
  auto one = [&](const std::filesystem::path& p) {
    struct stat s {};
    ::lstat(p.c_str(), &s);
    out += p.string() + " " + std::to_string(s.st_mode) + " " + std::to_string(s.st_uid) + " " +
           std::to_string(s.st_size);
    // Only regular files are opened, as opening a FIFO for reading could block for ever. Larger
    // files are compared by size alone.
    if (S_ISREG(s.st_mode) && s.st_size < 4096) out += " " + talvo::test::read_text(p);
    if (S_ISLNK(s.st_mode)) out += " -> " + std::filesystem::read_symlink(p).string();
    out += "\n";
  };
  one(root);
  // A link at the root is not followed, so its target needs a snapshot of its own.
  if (S_ISDIR(st.st_mode)) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
      one(e.path());
  }
  return out;
}

// A sign-in folder as some user on the machine may have prepared it.
enum class Want { Used, Refused };
// One state of the folder before the helper runs. "make" receives a path where nothing exists yet
// and may leave it so.
struct FolderRow {
  const char* name;
  std::function<void(const std::filesystem::path&)> make; // builds the folder at the path
  Want want;
};

// mkdir() takes the umask off the mode, so chmod() sets it again exactly. With a umask of 022,
// 0777 would become 0755, which the folder table expects to be used, not refused.
void mkdir_mode(const std::filesystem::path& p, mode_t mode) {
  ASSERT_EQ(::mkdir(p.c_str(), mode), 0);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// Runs the folder operations on each row's folder: nothing hangs, nothing is read without
// bound, and nothing is written into a folder that is not ours.
void check_folder_rows(const std::vector<FolderRow>& rows) {
  for (const FolderRow& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir base;
    const auto folder = base.path() / "signin";
    row.make(folder);
    // An assertion that fails inside "make" returns from that function only, so it is checked here
    // before a half-built folder is used.
    if (::testing::Test::HasFatalFailure()) return;
    const auto before = snapshot(folder);
    // The row with a link keeps its target under this name; for the others the snapshot is
    // "absent" both times.
    const auto real_before = snapshot(folder.string() + ".real");
    auto f = folder_ops({"TALVO_SIGNIN_DIR=" + folder.string()});
    std::printf("%-52s lock %-7s stamp %s, after a write %s; exit %d after %.2f s\n", row.name,
                f.lock.c_str(), f.before.c_str(), f.after.c_str(), f.run.code,
                f.run.elapsed.count());
    // The helper allows the lock 3 seconds, so a refused folder has to be reported at once and not
    // after waiting for it.
    EXPECT_LT(f.run.elapsed.count(), 3.0) << "within the lock time-out";
    EXPECT_EQ(f.run.code, 0) << f.run.err;
    // No row holds a usable stamp, so the first read gives 0 for refused folders and for the traps
    // alike.
    EXPECT_EQ(f.before, "0");
    if (row.want == Want::Refused) {
      EXPECT_EQ(f.lock, "folder");
      EXPECT_EQ(f.after, "0");
      EXPECT_EQ(snapshot(folder), before) << "nothing written into a folder not ours";
      EXPECT_EQ(snapshot(folder.string() + ".real"), real_before);
      // One line, naming the folder, however often it was refused.
      EXPECT_EQ(std::count(f.run.err.begin(), f.run.err.end(), '\n'), 1) << f.run.err;
      EXPECT_NE(f.run.err.find(folder.string()), std::string::npos) << f.run.err;
    } else {
      EXPECT_EQ(f.lock, "held");
      // Where the stamp was a trap, this also shows that the write put a real stamp in its place.
      EXPECT_GT(std::atoll(f.after.c_str()), 0);
      EXPECT_EQ(f.run.err, "");
      struct stat st {};
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // A folder that others could read or enter is narrowed to 0700, and one made afresh gets the
      // same mode.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
}

// Our own folder in its possible states, and the traps a folder of ours may hold.
TEST(SigninDir, FolderTable) {
  // Write permission for group or others decides: 0777 and 0770 are refused, since somebody else
  // may already have put things there, while 0755 and 0710 are used and made private.
  check_folder_rows({
      {"missing: made private", [](const auto&) {}, Want::Used},
      {"ours, private", [](const auto& p) { mkdir_mode(p, 0700); }, Want::Used},
      {"ours, open to all (0777)", [](const auto& p) { mkdir_mode(p, 0777); }, Want::Refused},
      {"ours, group may write (0770)", [](const auto& p) { mkdir_mode(p, 0770); }, Want::Refused},
      // As older shells made it: nobody else could write there, so it is made private.
      {"ours, readable by all (0755)", [](const auto& p) { mkdir_mode(p, 0755); }, Want::Used},
      {"ours, group may enter (0710)", [](const auto& p) { mkdir_mode(p, 0710); }, Want::Used},
      {"a link to a private folder of ours",
       [](const auto& p) {
         // The target would pass if it were given directly, so the refusal can come only from the
         // link.
         mkdir_mode(p.string() + ".real", 0700);
         std::filesystem::create_directory_symlink(p.string() + ".real", p);
       },
       Want::Refused},
      {"a file in place of the folder", [](const auto& p) { std::ofstream(p) << "x"; },
       Want::Refused},
      {"a FIFO in place of the folder", [](const auto& p) { ::mkfifo(p.c_str(), 0600); },
       Want::Refused},
      // Traps inside a folder of ours: read as 0, without blocking or reading on and on.
      {"ours, the stamp a FIFO",
       [](const auto& p) {
         // Opening a FIFO for reading normally blocks until a writer comes, and none ever does
         // here.
         mkdir_mode(p, 0700);
         ASSERT_EQ(::mkfifo((p / "signed-out-at").c_str(), 0600), 0);
       },
       Want::Used},
      {"ours, the stamp a link to /dev/zero",
       [](const auto& p) {
         // Reading this to its end would never finish, so the reader must stop by itself.
         mkdir_mode(p, 0700);
         std::filesystem::create_symlink("/dev/zero", p / "signed-out-at");
       },
       Want::Used},
      {"ours, a stamp of 1 MB",
       [](const auto& p) {
         mkdir_mode(p, 0700);
         std::ofstream(p / "signed-out-at") << std::string(1 << 20, '7');
       },
       Want::Used},
  });
}

// Another user's folder, given or found, is never used.
TEST(SigninDir, AnotherUsersFolderIsRefused) {
  // Giving a folder to another user needs root.
  TALVO_REQUIRE_REAL_ROOT();
  constexpr uid_t kOther = 65534;
  check_folder_rows({
      {"another user's, private",
       [](const auto& p) {
         // The mode is the one we would use ourselves, so only the owner can be the reason for the
         // refusal. Permission bits would not keep root out.
         mkdir_mode(p, 0700);
         ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
       },
       Want::Refused},
      {"another user's, open, with a FIFO for the stamp",
       [](const auto& p) {
         mkdir_mode(p, 0777);
         ASSERT_EQ(::mkfifo((p / "signed-out-at").c_str(), 0666), 0);
         ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
       },
       Want::Refused},
      {"another user's, open, the stamp a link to /dev/zero",
       [](const auto& p) {
         mkdir_mode(p, 0777);
         std::filesystem::create_symlink("/dev/zero", p / "signed-out-at");
         ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
       },
       Want::Refused},
  });
  if (HasFatalFailure()) return;

  // The name computed in a shared temporary folder follows the same rules.
  TempDir tmp;
  // World-writable with the sticky bit, as a shared /tmp is: anyone may create entries in it.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);
  char name[40];
  // The name follows from HOME alone, so another user can work it out and create the folder first.
  std::snprintf(name, sizeof name, "talvo-signin-%08x", home_hash("/home/ana"));
  const std::vector<std::string> env = {"-TALVO_SIGNIN_DIR", "-XDG_RUNTIME_DIR",
                                        "TMPDIR=" + tmp.path().string(), "HOME=/home/ana"};
  const auto planted = tmp.path() / name;
  ASSERT_EQ(::mkdir(planted.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);
  ASSERT_EQ(::chown(planted.c_str(), kOther, kOther), 0);
  auto f = folder_ops(env);
  EXPECT_EQ(f.lock, "folder");
  EXPECT_EQ(f.after, "0");
  // Neither a lock nor a stamp nor a temporary file may be left in the planted folder.
  EXPECT_TRUE(std::filesystem::is_empty(planted));
}

TEST(SigninCredstore, Utf16Length) {
  // Two bytes are counted per UTF-16 unit, so empty text has the valid length 0, which differs
  // from the missing result for text that is not UTF-8.
  EXPECT_EQ(credstore::utf16_bytes(""), 0u);
  EXPECT_EQ(credstore::utf16_bytes("ab"), 4u);
  EXPECT_EQ(credstore::utf16_bytes("\xc3\xa9"), 2u);
  // Three bytes of UTF-8 make one unit here, so the length cannot be derived from the byte count.
  EXPECT_EQ(credstore::utf16_bytes("\xe2\x82\xac"), 2u);
  EXPECT_EQ(credstore::utf16_bytes("\xf0\x9f\x98\x80"), 4u); // a surrogate pair
  EXPECT_FALSE(credstore::utf16_bytes("\xff"));
  EXPECT_FALSE(credstore::utf16_bytes("\xc3"));
  EXPECT_FALSE(credstore::utf16_bytes("\xed\xa0\x80")); // a lone surrogate
  EXPECT_FALSE(credstore::utf16_bytes("\xc0\xaf"));     // overlong
}

// With no Secret Service every store call is a prompt failure, never a hang.
TEST(SigninCredstore, NoSecretServiceFailsQuickly) {
  // There is no socket at this path, so connecting fails at once; the next test covers a bus that
  // can be reached but stays silent.
  auto dead = run_helper({"store-all"}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"});
  EXPECT_EQ(dead.code, 0) << dead.out << dead.err;
  EXPECT_EQ(dead.out, "read:failure write:failure delete:failure\n");
  EXPECT_LT(dead.elapsed.count(), 2.0);
}

TEST(SigninCredstore, SilentBusIsBounded) {
  // A bus socket that accepts connections and never answers.
  TempDir dir;
  auto sock = dir.path() / "bus";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and the last byte is left out of the copy, so the path always ends in a
  // NUL.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections to a listening socket up to the backlog even if accept() is
  // never called, so the client connects and then waits for a reply.
  ASSERT_EQ(::listen(fd, 16), 0);
  auto r = run_helper({"store-read"}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + sock.string()});
  ::close(fd);
  EXPECT_EQ(r.out, "read:failure\n") << r.err;
  // The lower bound shows that the helper really waited on the silent bus, and the upper one that
  // the wait is limited. The socket stays open until the helper has ended, or the client would see
  // the connection break.
  EXPECT_GT(r.elapsed.count(), 4.5);
  EXPECT_LT(r.elapsed.count(), 7.0);
}

TEST(SigninFlags, OnlyExactFlagsMatch) {
  // Near misses: a value added, other case, a single dash, a shortened flag, a plain address. With
  // nullopt no exit code is given, so none of them counts as a sign-in flag.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"prog"},
                                             {"prog", "--talvo-signin-state=1"},
                                             {"prog", "--TALVO-SIGNOUT"},
                                             {"prog", "-talvo-signout"},
                                             {"prog", "--talvo-signin"},
                                             {"prog", "https://app.talvo.example/app/x"}}) {
    EXPECT_EQ(run_signin_flags(args), std::nullopt) << args.back();
  }
}

} // namespace

// The part of the tests that runs in processes of its own, chosen by the first argument. Results
// go back through the printed text and the exit code, which the tests compare exactly, so neither
// can change on one side alone.
int signin_helper(const std::vector<std::string>& args) {
  const std::string& mode = args.at(0);
  if (mode == "signin-dir") {
    // No newline is added, because the tests compare the output with the bare path.
    std::printf("%s", signin_dir().c_str());
    return 0;
  }
  if (mode == "contend") {
    std::filesystem::path dir = args.at(1);
    int rounds = std::stoi(args.at(2));
    for (int i = 0; i < rounds; ++i) {
      auto g = acquire_lock(dir, 20s);
      if (!g) return 2;
      // O_EXCL fails if the file is there already, so this marker shows a second holder without
      // relying on the lock under test.
      int in = ::open((dir / "inside").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      if (in < 0) return 3; // someone else holds it too
      ::close(in);
      std::ofstream(dir / "log", std::ios::app) << ::getpid() << "\n";
      // Keeps the marker in place for a moment so that an overlap can be noticed. It is removed
      // before the guard goes out of scope, or the next holder would find it and report a clash.
      std::this_thread::sleep_for(2ms);
      ::unlink((dir / "inside").c_str());
    }
    return 0;
  }
  if (mode == "folder-ops") {
    // A trap that blocks or reads without end must not take the test down with it. ASan and
    // TSan keep terabytes of address space for their shadow memory, so under them the time
    // limit alone bounds the run.
    ::alarm(10);
    if (!kAddressSpaceSanitizer) {
      // With at most 1 GiB of address space, a read without end fails in this process before it
      // can use up the machine's memory.
      rlimit mem{1u << 30, 1u << 30};
      ::setrlimit(RLIMIT_AS, &mem);
    }
    auto dir = signin_dir();
    std::string lock = "held";
    // The guard lives only as long as this if statement, so the lock is free again before the
    // stamps are read and written.
    if (auto g = acquire_lock(dir, 3s); !g) {
      lock = g.error().kind == LockError::Kind::Folder ? "folder"
             : g.error().kind == LockError::Kind::Io   ? "io"
                                                       : "timeout";
    }
    // Read before the write below, which would otherwise replace what the test put in the folder.
    auto before = signed_out_at(dir);
    (void)write_signed_out_at(dir);
    std::printf("%s %lld %lld\n", lock.c_str(), static_cast<long long>(before),
                static_cast<long long>(signed_out_at(dir)));
    return 0;
  }
  if (mode == "hold") {
    auto g = acquire_lock(args.at(1), 1s);
    if (!g) return 2;
    // Much longer than the test needs: it kills this process while the lock is held, so the guard
    // never gets to release it.
    std::this_thread::sleep_for(60s);
    return 0;
  }
  // Only the general failure is named, so any other kind of error shows up as a mismatch in the
  // tests.
  auto kind = [](const credstore::Error& e) {
    return e.kind == credstore::ErrorKind::Failure ? "failure" : "other";
  };
  // Opening must succeed even without a bus, as store-all is expected to exit with 0; the failures
  // come from the calls that follow.
  auto entry = credstore::open("test.talvo.nobus", "shared");
  if (!entry) return 2;
  if (mode == "store-read") {
    auto got = credstore::get_password(*entry);
    std::printf("read:%s\n", got ? "ok" : kind(got.error()));
    return 0;
  }
  if (mode == "store-all") {
    // All three calls are made before anything is printed, so a failed read does not keep the
    // write and the delete from being tried.
    auto got = credstore::get_password(*entry);
    auto set = credstore::set_password(*entry, "{}");
    auto del = credstore::delete_entry(*entry);
    std::printf("read:%s write:%s delete:%s\n", got ? "ok" : kind(got.error()),
                set ? "ok" : kind(set.error()), del ? "ok" : kind(del.error()));
    return 0;
  }
  // An unknown mode gets a code that no other path here returns.
  return 99;
}

} // namespace talvo::signin::test
