/*
 * Builds the context for a piece of sign-in work and reduces failures to short words: from_net
 * turns a network error into a SigninError, which signin_error_word then renders as text.
 */
#include "shared-signin/src/ctx.hpp"

#include <string>
#include <unistd.h>

namespace talvo::signin {

SigninCtx make_ctx(std::filesystem::path dir) {
  return SigninCtx{store_ident(), std::move(dir), std::chrono::milliseconds(3000), http_client()};
}

SigninError SigninError::from_net(NetError e) {
  switch (e) {
  case NetError::Refused:
    return refused();
  case NetError::Unavailable:
    return other("unavailable");
  case NetError::BadReply:
    // Shares the return after the switch, which also catches a value outside the enumerators.
    break;
  }
  return other("bad-reply");
}

std::string_view signin_error_word(const SigninError& e) {
  switch (e.kind) {
  case SigninError::Kind::Busy:
    return "busy";
  case SigninError::Kind::Refused:
    return "refused";
  case SigninError::Kind::NoVault:
    return "no-vault";
  case SigninError::Kind::Other:
    break;
  }
  // A view, not a copy, so the word must outlive the error; string literals do.
  return e.other_word;
}

void diag(std::string_view text) {
  // One write, so that lines of concurrent threads and processes never interleave.
  std::string line = "[talvo-signin] ";
  line += text;
  line += '\n';
  // The result is dropped: a failed or short write is not retried, and the caller is not told.
  [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

} // namespace talvo::signin
