// The shared record's entry against a real Secret Service. Each test uses a service text of
// its own, so tests running at once never meet.
#include "shared-signin/src/ctx.hpp"
#include "tests/signin/common.hpp"

#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

namespace talvo::signin::test {
namespace {

// Points ctx_ at a keyring entry named after the running test, clears it before the body and
// deletes it afterwards. The tests write through store_write and check through read_record and
// secret-tool, so both sides have to use the same ctx_.ident.service.
class SigninStore : public ::testing::Test {
protected:
  void SetUp() override {
    TALVO_REQUIRE_KEYRING();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name keeps tests of one run apart and the pid keeps parallel runs apart, as in
    // test.talvo.WriteReadReplaceDelete.4242.
    ctx_.ident.service =
        std::string("test.talvo.") + info->name() + "." + std::to_string(::getpid());
    ASSERT_TRUE(store_delete(ctx_));
  }
  void TearDown() override { (void)store_delete(ctx_); }

  SigninCtx ctx_ = make_ctx("/nonexistent");
};

// Output of a shell command.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[512];
  // fread returns 0 at the end of the output, which ends the loop. The exit status is dropped, so
  // callers can judge a command only by its text.
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
    out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST_F(SigninStore, WriteReadReplaceDelete) {
  auto missing = read_record(ctx_);
  ASSERT_TRUE(missing);
  // A missing entry is a successful read without a record; only the outer result stands for a
  // failed read.
  EXPECT_FALSE(missing->has_value());

  auto a = SharedRecord::make("u1", "tokenAAAAAAAAAAAAAAA");
  ASSERT_TRUE(store_write(ctx_, a->to_json()));
  auto got = read_record(ctx_);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->to_json(), a->to_json());

  auto b = SharedRecord::make("u2", "tokenBBBBBBBBBBBBBBB");
  ASSERT_TRUE(store_write(ctx_, b->to_json()));
  got = read_record(ctx_);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->user_id(), "u2");

  // One item with the shared attributes and label, readable by any Secret Service client.
  auto listed = sh("secret-tool search --all service " + ctx_.ident.service + " user shared 2>&1");
  EXPECT_NE(listed.find("label = shared." + ctx_.ident.service), std::string::npos) << listed;
  EXPECT_NE(listed.find("secret = " + b->to_json()), std::string::npos) << listed;
  // The first token must be gone: the second write replaces the item instead of adding one beside
  // it.
  EXPECT_EQ(listed.find("tokenAAAA"), std::string::npos) << listed;
  EXPECT_EQ(sh("secret-tool lookup service " + ctx_.ident.service + " user shared"), b->to_json());

  ASSERT_TRUE(store_delete(ctx_));
  got = read_record(ctx_);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(store_delete(ctx_)); // deleting a missing entry succeeds
}

TEST_F(SigninStore, UnusableTextIsNoRecordAndStays) {
  // The text has "v" twice. store_write takes it as it is, so the refusal comes from the reader.
  ASSERT_TRUE(
      store_write(ctx_, R"({"v":1,"v":1,"user_id":"u1","refresh_token":"abcdefghijklmnop"})"));
  auto got = read_record(ctx_);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_NE(sh("secret-tool lookup service " + ctx_.ident.service + " user shared"), "");
}

TEST_F(SigninStore, RecordWrittenBySiblingIsRead) {
  // printf %s adds no newline, and the label differs from ours, so the entry has to be found by
  // its attributes alone.
  sh("printf %s '[1,\"sib\",\"abcdefghijklmnop\",5]' | secret-tool store --label=x service " +
     ctx_.ident.service + " user shared");
  auto got = read_record(ctx_);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->user_id(), "sib");
  EXPECT_EQ((*got)->updated_at(), 5);
}

TEST_F(SigninStore, TooLongFailsBeforeWriting) {
  auto small = SharedRecord::make("u1", "abcdefghijklmnop");
  ASSERT_TRUE(store_write(ctx_, small->to_json()));
  const std::string secret_token(4096, 'Q');
  // Both fields are at their longest allowed length, so the record is valid, but its JSON is over
  // the store's limit.
  auto big = SharedRecord::make(std::string(64, 'a'), secret_token);
  ASSERT_TRUE(big);
  auto written = store_write(ctx_, big->to_json());
  ASSERT_FALSE(written);
  // The error text must not carry any of the token.
  EXPECT_EQ(written.error().find("QQQQ"), std::string::npos);
  auto got = read_record(ctx_);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->to_json(), small->to_json());

  // The limit is 1280 UTF-16 units: 1280 characters fit, 1281 do not; "é" is one unit.
  auto entry = open_entry(ctx_.ident);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(credstore::set_password(*entry, std::string(1280, 'x')));
  auto over = credstore::set_password(*entry, std::string(1281, 'x'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, credstore::ErrorKind::TooLong);
  std::string accents;
  // These are 2560 bytes of UTF-8 but 1280 units, so a limit counted in bytes would refuse them.
  for (int i = 0; i < 1280; ++i)
    accents += "\xc3\xa9";
  EXPECT_TRUE(credstore::set_password(*entry, accents));
  EXPECT_FALSE(credstore::set_password(*entry, accents + "x"));
  // The refused write just before left the earlier value in place.
  EXPECT_EQ(sh("secret-tool lookup service " + ctx_.ident.service + " user shared"), accents);
}

} // namespace
} // namespace talvo::signin::test
