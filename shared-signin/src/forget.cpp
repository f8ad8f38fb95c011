#include "shared-signin/src/forget.hpp"

#include "shared-signin/src/lock.hpp"

namespace talvo::signin {

std::expected<bool, SigninError> forget_shared(SigninCtx& ctx) {
  auto lock = acquire_lock(ctx.dir, ctx.lock_timeout);
  if (!lock) return std::unexpected(SigninError::busy());
  // `lock` releases on every return below.
  auto record = read_record(ctx);
  if (!record) return std::unexpected(SigninError::no_vault());
  bool present = record->has_value();
  if (present) send_logout(ctx.client, (*record)->refresh_token());
  // Also when nothing usable was read: an unusable text is removed here.
  if (!store_delete(ctx)) return std::unexpected(SigninError::no_vault());
  // After the delete, so that a shell reacting to the stamp finds no record.
  write_signed_out_at(ctx.dir);
  release_lock(*lock);
  return present;
}

} // namespace talvo::signin
