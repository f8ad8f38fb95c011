#include "src/signin/flags.hpp"

#include "shared-signin/src/ctx.hpp"
#include "shared-signin/src/forget.hpp"
#include "shared-signin/src/lock.hpp"
#include "shared-signin/src/store.hpp"

#include <algorithm>
#include <string_view>
#include <unistd.h>

namespace talvo::signin {
namespace {

void print(int fd, std::string line) {
  line += '\n';
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
}

} // namespace

std::optional<int> run_signin_flags(const std::vector<std::string>& args) {
  auto has = [&](std::string_view flag) { return std::ranges::find(args, flag) != args.end(); };
  const bool state = has("--talvo-signin-state");
  if (!state && !has("--talvo-signout")) return std::nullopt;

  int code = 0;
  {
    SigninCtx ctx = make_ctx(signin_dir());
    if (state) {
      // A store that fails to answer counts as no record.
      auto record = read_record(ctx);
      bool signed_in = record && record->has_value();
      print(1, std::string("shared sign-in: ") + (signed_in ? "signed in" : "signed out"));
    } else if (auto done = forget_shared(ctx); !done) {
      print(2, "shared sign-in: sign-out failed (" + std::string(signin_error_word(done.error())) +
                   ")");
      code = 2;
    } else if (!done->not_told.empty()) {
      // Signed out here, but the running shells were not told: not a success for a caller
      // that signs out the whole machine.
      print(2, "shared sign-in: sign-out failed (no-stamp): " + sign_out_summary(*done));
      code = 2;
    } else {
      print(1, "shared sign-in: signed out (" + sign_out_summary(*done) + ")");
    }
  }
  return code;
}

} // namespace talvo::signin
