// The shared sign-out: ends the refresh token's sessions on the server, deletes the shared
// record and raises the sign-out stamp, all under device.lock.
#pragma once

#include "shared-signin/src/ctx.hpp"

#include <expected>

namespace talvo::signin {

// Value: true when a record was present (and is now removed), false when there was none.
// Errors: Busy (device.lock not obtained within ctx.lock_timeout; nothing touched);
//         NoVault (the store failed reading or deleting; the stamp is not written).
// Blocks: lock waiting and one HTTP request.
std::expected<bool, SigninError> forget_shared(SigninCtx& ctx);

} // namespace talvo::signin
