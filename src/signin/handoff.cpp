#include "src/signin/handoff.hpp"

#include "platform/sys/sys.hpp"
#include "shared-signin/src/ctx.hpp"
#include "shared-signin/src/lock.hpp"
#include "shared-signin/src/net.hpp"
#include "shared-signin/src/record.hpp"
#include "shared-signin/src/store.hpp"
#include "shared-signin/src/text.hpp"
#include "shared-signin/src/url.hpp"
#include "src/signin/watcher.hpp"

namespace talvo::signin {

bool shared_signin_enabled() {
  auto value = sys::env("TALVO_SHARED_SIGNIN");
  if (!value || !utf8_valid(*value)) return true;
  return trim_unicode_ws(*value) != "0";
}

std::string_view start_reason_word(StartReason reason) {
  switch (reason) {
  case StartReason::NoRecord:
    return "no-record";
  case StartReason::Refused:
    return "refused";
  case StartReason::Offline:
    return "offline";
  case StartReason::Busy:
    return "busy";
  case StartReason::NoVault:
    break;
  }
  return "no-vault";
}

namespace {

// Only a 401/403 says that the token itself is dead; then the record goes, so that no shell
// keeps retrying it.
StartReason refused_or_offline(const SigninCtx& ctx, NetError error) {
  if (error != NetError::Refused) return StartReason::Offline;
  (void)store_delete(ctx);
  return StartReason::Refused;
}

// The part of the hand-off that runs under device.lock.
std::expected<std::string, StartReason> locked_handoff(SigninCtx& ctx,
                                                       const std::string& start_address) {
  auto stored = read_record(ctx);
  if (!stored) return std::unexpected(StartReason::NoVault);
  if (!*stored) return std::unexpected(StartReason::NoRecord);
  const SharedRecord& record = **stored;

  auto tokens = refresh_session(ctx.client, record.refresh_token());
  if (!tokens) return std::unexpected(refused_or_offline(ctx, tokens.error()));

  // The server has rotated the token by now; if the new one cannot be kept, the store keeps
  // the older one.
  auto rotated = SharedRecord::make(record.user_id(), tokens->refresh_token);
  if (!rotated) return std::unexpected(StartReason::NoVault);
  if (!store_write(ctx, rotated->to_json())) return std::unexpected(StartReason::NoVault);

  auto ticket = request_ticket(ctx.client, tokens->token);
  if (!ticket) return std::unexpected(refused_or_offline(ctx, ticket.error()));
  return session_url(*ticket, next_path(start_address));
}

} // namespace

std::expected<std::string, StartReason> ticket_handoff(const std::string& start_address) {
  SigninCtx ctx = make_ctx(signin_dir());
  // Before the lock and whatever follows: a sign-out made before this start is never taken
  // for one made elsewhere while we run.
  LAST_SEEN.exchange(signed_out_at(ctx.dir));

  std::expected<std::string, StartReason> result = std::unexpected(StartReason::Busy);
  if (auto lock = acquire_lock(ctx.dir, ctx.lock_timeout)) {
    result = locked_handoff(ctx, start_address);
    release_lock(*lock);
  }
  if (result) {
    diag("start: shared session \u2192 ticket hand-off");
  } else {
    diag("start: own sign-in (" + std::string(start_reason_word(result.error())) + ")");
  }
  return result;
}

std::string startup_handoff(const std::string& start_address) {
  if (!shared_signin_enabled()) {
    diag("start: off");
    return start_address;
  }
  auto address = ticket_handoff(start_address);
  return address ? std::move(*address) : start_address;
}

} // namespace talvo::signin
