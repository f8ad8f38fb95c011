// Sign-in work with a credential store that fails (no Secret Service on the session bus): the
// shell's words for it, and the lock released on every path.
#include "src/main/startup.hpp"
#include "src/signin/commands.hpp"
#include "src/signin/handoff.hpp"
#include "tests/signin-shell/fixture.hpp"

namespace talvo::signin::test {
namespace {

class SigninShellNoVault : public SigninDirTest {
protected:
  void SetUp() override {
    SigninDirTest::SetUp();
    if (::talvo::test::keyring_reachable())
      GTEST_SKIP() << "needs a session bus without a Secret Service";
  }
};

TEST_F(SigninShellNoVault, AStoreFailureIsNoVaultOrSignedOut) {
  TlsServer server(routes({{"/api/sso/ticket", {200, "{\"ticket\":\"Ticket0123456789AB\"}"}},
                           {"/api/sso/client-session",
                            {200, "{\"user\":{\"id\":\"u1\"},\"token\":\"t\",\"refreshToken\":"
                                  "\"Refresh0123456789AB\"}"}}}));
  const std::string start(PANEL_URL);
  StderrCapture err;
  EXPECT_EQ(startup_handoff(start), start);
  EXPECT_EQ(mint_task(dir(), "Access0123456789"),
            TaskResult(std::unexpected(std::string("no-vault"))));
  EXPECT_EQ(forget_task(dir()), TaskResult(std::unexpected(std::string("no-vault"))));
  EXPECT_EQ(signin_state(true), shell::Result<shell::Json>(shell::Json{{"signed_in", false}}));
  EXPECT_EQ(signin_lines(err.text()),
            (std::vector<std::string>{"start: own sign-in (no-vault)", "mint: no-vault",
                                      "forget: no-vault"}));
  EXPECT_FALSE(lock_exists());
  EXPECT_EQ(signed_out_at(dir()), 0) << "a failed forget writes no stamp";
}

} // namespace
} // namespace talvo::signin::test
