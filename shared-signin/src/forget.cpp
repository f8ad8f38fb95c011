#include "shared-signin/src/forget.hpp"

#include "shared-signin/src/lock.hpp"

namespace talvo::signin {

std::expected<SignOut, SigninError> forget_shared(SigninCtx& ctx) {
  auto lock = acquire_lock(ctx.dir, ctx.lock_timeout);
  // A folder that is not ours is not ours for any shell of this user that computes it, so
  // none of them can rotate the token meanwhile: the sign-out goes on without the lock.
  if (!lock && lock.error().kind != LockError::Kind::Folder) {
    return std::unexpected(SigninError::busy());
  }
  // `lock` releases on every return below.
  auto record = read_record(ctx);
  if (!record) return std::unexpected(SigninError::no_vault());
  SignOut done;
  done.removed = record->has_value();
  if (done.removed) send_logout(ctx.client, (*record)->refresh_token());
  // Also when nothing usable was read: an unusable text is removed here.
  if (!store_delete(ctx)) return std::unexpected(SigninError::no_vault());
  // After the delete, so that a shell reacting to the stamp finds no record. In a folder that
  // cannot be used this writes nothing and only says why.
  if (auto raised = write_signed_out_at(ctx.dir); !raised) done.not_told = raised.error();
  if (lock) release_lock(*lock);
  return done;
}

std::string sign_out_summary(const SignOut& done) {
  std::string text = done.removed ? "record removed" : "no record";
  if (!done.not_told.empty()) {
    text += "; " + done.not_told +
            "; other shells learn of the sign-out only when their next refresh fails";
  }
  return text;
}

} // namespace talvo::signin
