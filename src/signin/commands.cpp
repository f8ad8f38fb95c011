#include "src/signin/commands.hpp"

#include "platform/runtime/runtime.hpp"
#include "shared-signin/src/ctx.hpp"
#include "shared-signin/src/forget.hpp"
#include "shared-signin/src/lock.hpp"
#include "shared-signin/src/record.hpp"
#include "shared-signin/src/store.hpp"
#include "shared-signin/src/text.hpp"
#include "src/main/dispatch.hpp"
#include "src/main/startup.hpp"
#include "src/signin/handoff.hpp"
#include "src/signin/watcher.hpp"

#include <utility>

namespace talvo::signin {
namespace {

using shell::Json;
using shell::Result;

bool blank(std::string_view text) {
  // Page texts arrive as JSON strings; an invalid one is not blank, the server judges it.
  return utf8_valid(text) && trim_unicode_ws(text).empty();
}

std::unexpected<std::string> word(const SigninError& e) {
  return std::unexpected(std::string(signin_error_word(e)));
}

// Turns a ticket into a client session and stores it as the shared record. Runs under the lock.
std::expected<void, SigninError> store_session(SigninCtx& ctx, std::string_view ticket) {
  auto session = client_session(ctx.client, ticket);
  if (!session) return std::unexpected(SigninError::from_net(session.error()));
  // The session's access token is not kept.
  auto record = SharedRecord::make(session->user_id, session->refresh_token);
  if (!record) return std::unexpected(SigninError::no_vault());
  if (!store_write(ctx, record->to_json())) return std::unexpected(SigninError::no_vault());
  return {};
}

enum class Start { FromAccess, FromTicket };

// mint_task and adopt_task: the same work, with or without the ticket request first.
TaskResult record_task(std::filesystem::path dir, std::string secret, Start start) {
  const std::string_view name = start == Start::FromAccess ? "mint: " : "adopt: ";
  std::expected<void, SigninError> outcome;
  {
    SigninCtx ctx = make_ctx(std::move(dir));
    outcome = [&]() -> std::expected<void, SigninError> {
      if (blank(secret)) {
        return std::unexpected(
            SigninError::other(start == Start::FromAccess ? "bad-token" : "bad-ticket"));
      }
      auto lock = acquire_lock(ctx.dir, ctx.lock_timeout);
      if (!lock) return std::unexpected(SigninError::busy());
      std::expected<void, SigninError> stored;
      if (start == Start::FromAccess) {
        // Sent untrimmed: only emptiness is judged here.
        auto ticket = request_ticket(ctx.client, secret);
        stored = ticket ? store_session(ctx, *ticket)
                        : std::unexpected(SigninError::from_net(ticket.error()));
      } else {
        stored = store_session(ctx, secret);
      }
      release_lock(*lock);
      return stored;
    }();
  }
  if (!outcome) {
    diag(std::string(name) + std::string(signin_error_word(outcome.error())));
    return word(outcome.error());
  }
  diag(std::string(name) + "shared record written");
  return true;
}

template <class F> TaskResult on_blocking_pool(F fn) {
  try {
    return await_task(runtime::spawn_blocking(std::move(fn)));
  } catch (...) {
    // The pool could not take the task.
    return std::unexpected(std::string("worker"));
  }
}

Result<Json> as_answer(TaskResult r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Json(*r);
}

} // namespace

TaskResult mint_task(std::filesystem::path dir, std::string access) {
  return record_task(std::move(dir), std::move(access), Start::FromAccess);
}

TaskResult adopt_task(std::filesystem::path dir, std::string ticket) {
  return record_task(std::move(dir), std::move(ticket), Start::FromTicket);
}

TaskResult forget_task(std::filesystem::path dir) {
  std::expected<SignOut, SigninError> outcome;
  {
    SigninCtx ctx = make_ctx(std::move(dir));
    outcome = forget_shared(ctx);
  }
  if (!outcome) {
    diag("forget: " + std::string(signin_error_word(outcome.error())));
    return word(outcome.error());
  }
  // Also when the other shells were not told: this one still signs out.
  diag("forget: " + sign_out_summary(*outcome));
  return outcome->removed;
}

TaskResult await_task(std::future<TaskResult> task) {
  try {
    return task.get();
  } catch (...) {
    // A task that threw, or a promise broken because the task never ran.
    return std::unexpected(std::string("worker"));
  }
}

TaskResult run_forget_task() {
  if (!shared_signin_enabled()) return false;
  return on_blocking_pool([dir = signin_dir()]() mutable { return forget_task(std::move(dir)); });
}

Result<Json> signin_mint(bool own_page, std::string access) {
  if (!own_page) return std::unexpected(std::string("no"));
  if (!shared_signin_enabled()) return Json(false);
  return as_answer(on_blocking_pool([dir = signin_dir(), access = std::move(access)]() mutable {
    return mint_task(std::move(dir), std::move(access));
  }));
}

Result<Json> signin_share(bool own_page, std::string ticket) {
  if (!own_page) return std::unexpected(std::string("no"));
  if (!shared_signin_enabled()) return Json(false);
  return as_answer(on_blocking_pool([dir = signin_dir(), ticket = std::move(ticket)]() mutable {
    return adopt_task(std::move(dir), std::move(ticket));
  }));
}

Result<Json> signin_state(bool own_page) {
  if (!own_page) return std::unexpected(std::string("no"));
  bool signed_in = false;
  if (shared_signin_enabled()) {
    SigninCtx ctx = make_ctx(signin_dir());
    auto record = read_record(ctx);
    signed_in = record && record->has_value();
  }
  return Json{{"signed_in", signed_in}};
}

Result<Json> signin_forget_here(bool own_page, const std::function<void()>& sign_out_here) {
  if (!own_page) return std::unexpected(std::string("no"));
  auto forgotten = run_forget_task();
  if (!forgotten) return std::unexpected(std::move(forgotten.error()));
  // Our own stamp: the watcher must not take it for a sign-out elsewhere.
  LAST_SEEN.exchange(signed_out_at(signin_dir()));
  diag("forget: this app clears its cookies now");
  sign_out_here();
  return Json(*forgotten);
}

Result<Json> talvo_signin_mint(const shell::WindowHandle& caller, std::string access) {
  return signin_mint(is_own_page(caller), std::move(access));
}

Result<Json> talvo_signin_share(const shell::WindowHandle& caller, std::string ticket) {
  return signin_share(is_own_page(caller), std::move(ticket));
}

Result<Json> talvo_signin_state(const shell::WindowHandle& caller) {
  return signin_state(is_own_page(caller));
}

Result<Json> talvo_signin_forget() {
  return as_answer(run_forget_task());
}

Result<Json> talvo_signin_forget_here(const shell::WindowHandle& caller) {
  return signin_forget_here(is_own_page(caller), [&caller] {
    (void)caller.clear_all_browsing_data();
    (void)caller.navigate(std::string(PANEL_URL));
  });
}

} // namespace talvo::signin
