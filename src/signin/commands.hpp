// The five sign-in page commands and the blocking tasks behind them. Every error answer is a
// fixed word; no token, ticket or record text ever reaches an answer or a diagnostic line.
#pragma once

#include "platform/shell/shell.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

namespace talvo::signin {

// A task's outcome: its bool, or the error word ("busy", "refused", "no-vault", "bad-token",
// "bad-ticket", "unavailable", "bad-reply", or "worker" from await_task).
using TaskResult = std::expected<bool, std::string>;

// Blocking tasks, run on the blocking pool. Each builds its own context on `dir` and writes
// one diagnostic line.
// mint: the page's access token -> ticket -> client session -> shared record. true or a word.
TaskResult mint_task(std::filesystem::path dir, std::string access);
// adopt: as mint, starting from a ticket the page holds. true or a word.
TaskResult adopt_task(std::filesystem::path dir, std::string ticket);
// forget: the shared sign-out. true when a record was removed, false when there was none;
// or "busy", "no-vault". When the other shells could not be told, its line says so and why.
TaskResult forget_task(std::filesystem::path dir);

// Waits for a task without answering for it: "worker" when it threw or was dropped unrun.
TaskResult await_task(std::future<TaskResult> task);

// Shared by both forget commands: false with shared sign-in off (nothing done), else
// forget_task on the blocking pool.
TaskResult run_forget_task();

// Page commands. mint, share, forget and forget_here block on the blocking pool: run them on a
// worker of the run time. state runs inline on the main thread (it reads the store there).
// Errors: "no" when the caller fails the own-page rule (not for forget), else the task's word.
shell::Result<shell::Json> talvo_signin_mint(const shell::WindowHandle& caller, std::string access);
shell::Result<shell::Json> talvo_signin_share(const shell::WindowHandle& caller,
                                              std::string ticket);
// {"signed_in": bool}; a store failure reads as false.
shell::Result<shell::Json> talvo_signin_state(const shell::WindowHandle& caller);
shell::Result<shell::Json> talvo_signin_forget();
// After a successful forget (also false when off or with no record): LAST_SEEN takes the new
// stamp, then the caller's browsing data is cleared and it reloads PANEL_URL.
shell::Result<shell::Json> talvo_signin_forget_here(const shell::WindowHandle& caller);

// The same commands with the own-page verdict given, for callers that decided it already.
// `sign_out_here` clears and reloads the calling window.
shell::Result<shell::Json> signin_mint(bool own_page, std::string access);
shell::Result<shell::Json> signin_share(bool own_page, std::string ticket);
shell::Result<shell::Json> signin_state(bool own_page);
shell::Result<shell::Json> signin_forget_here(bool own_page,
                                              const std::function<void()>& sign_out_here);

} // namespace talvo::signin
