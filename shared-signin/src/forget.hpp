// The shared sign-out: ends the refresh token's sessions on the server, deletes the shared
// record and raises the sign-out stamp, all under device.lock.
#pragma once

#include "shared-signin/src/ctx.hpp"

#include <expected>
#include <string>

namespace talvo::signin {

struct SignOut {
  bool removed = false; // a record was present, and is now removed
  // Empty when the stamp rose, so that running shells learn of the sign-out; else why it did
  // not, naming the folder (no secret in it).
  std::string not_told;
};

// Value: the sign-out, done on the store and the server. A sign-in folder that cannot be used
// (another user's, made first in the shared temporary folder) does not stop it: it is done
// without the lock, which no shell of ours gets there either, and not_told says so.
// Errors: Busy (device.lock not obtained within ctx.lock_timeout; nothing touched);
//         NoVault (the store failed reading or deleting; the stamp is not written).
// Blocks: lock waiting and one HTTP request.
std::expected<SignOut, SigninError> forget_shared(SigninCtx& ctx);

// "record removed" or "no record"; when other shells were not told, followed by why and how
// they learn of it instead.
std::string sign_out_summary(const SignOut& done);

} // namespace talvo::signin
