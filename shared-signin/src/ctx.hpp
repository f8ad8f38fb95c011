// The context of one piece of shared sign-in work, its error kind, and the diagnostic line.
#pragma once

#include "platform/http/http.hpp"
#include "shared-signin/src/net.hpp"
#include "shared-signin/src/store.hpp"

#include <chrono>
#include <filesystem>
#include <string_view>

namespace talvo::signin {

// Owned by whoever does the work and dropped at its end. Building one touches neither the
// store, the directory nor the network.
struct SigninCtx {
  StoreIdent ident;
  std::filesystem::path dir;
  std::chrono::milliseconds lock_timeout{3000};
  http::Client client;
};

// store_ident(), the given directory, 3 seconds, http_client().
SigninCtx make_ctx(std::filesystem::path dir);

struct SigninError {
  enum class Kind { Busy, Refused, NoVault, Other };
  Kind kind;
  std::string_view other_word; // the fixed word of an Other, e.g. "bad-token"

  static SigninError busy() { return {Kind::Busy, {}}; }
  static SigninError refused() { return {Kind::Refused, {}}; }
  static SigninError no_vault() { return {Kind::NoVault, {}}; }
  // Only with a fixed text: "bad-token", "bad-ticket", "unavailable", "bad-reply".
  static SigninError other(std::string_view fixed_word) { return {Kind::Other, fixed_word}; }
  // Refused -> Refused, Unavailable -> Other "unavailable", BadReply -> Other "bad-reply".
  static SigninError from_net(NetError e);

  bool operator==(const SigninError&) const = default;
};

// "busy", "refused", "no-vault", or the Other's word.
std::string_view signin_error_word(const SigninError& e);

// Writes "[talvo-signin] " + text + "\n" to standard error in one write.
void diag(std::string_view text);

} // namespace talvo::signin
