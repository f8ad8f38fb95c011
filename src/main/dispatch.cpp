/*
 * Maps the names of page commands to their bodies and sees to it that calls get their answers.
 * invoke_handler looks the name up; thin wrappers decode the arguments and pass them to the
 * feature code; the entry's Runs value decides whether the body runs at once, on the worker pool,
 * or only queues speech work that answers later. The ready and gate commands are handled here and
 * first check that the call came from the application's own page.
 */
#include "src/main/dispatch.hpp"

#include "platform/runtime/runtime.hpp"
#include "platform/url/url.hpp"
#include "src/main/speech.hpp"
#include "src/main/startup.hpp"
#include "src/main/update.hpp"
#include "src/main/window_commands.hpp"
#include "src/signin/commands.hpp"

#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace talvo {

using shell::Invoke;
using shell::Json;
using shell::Result;

bool is_own_page(const shell::WindowHandle& window) {
  auto panel = url::parse(PANEL_URL);
  // With no usable panel host there is nothing to compare with, so the answer is no.
  if (!panel || !panel->host()) return false;
  // The document that sent the call, not the one the window may be loading by now.
  const std::string& current = window.caller_document();
  if (current.empty()) return false;
  auto page = url::parse(current);
  if (!page) return false;
  auto host = page->host();
  // Hosts are compared whole, so a subdomain of the panel host does not pass.
  return page->scheme() == "https" && host && *host == *panel->host() && window.label() == "main";
}

Result<Json> talvo_app_ready(const shell::WindowHandle& window) {
  if (!is_own_page(window))
    return std::unexpected(std::string("ready: not the application's own page"));
  return nullptr;
}

Result<Json> talvo_gate_open(const shell::WindowHandle& window) {
  // The check comes before show(), so a foreign document cannot make the window visible through
  // this command.
  if (!is_own_page(window))
    return std::unexpected(std::string("gate: not the application's own page"));
  if (auto r = window.show(); !r) return std::unexpected(r.error());
  return nullptr;
}

namespace {

// Decodes the arguments in order; the first refused one answers the call.
#define TRY_ARG(var, expr)                                                                         \
  auto var = (expr);                                                                               \
  if (!var) return std::unexpected(std::move(var.error()))

Result<Json> window_ctl(const Invoke& call) {
  TRY_ARG(op, shell::arg_text(call, "op"));
  TRY_ARG(width, shell::arg_opt_f64(call, "width"));
  TRY_ARG(height, shell::arg_opt_f64(call, "height"));
  return talvo_window_ctl(call.window(), *op, *width, *height);
}

Result<Json> open_window(const Invoke& call) {
  TRY_ARG(url, shell::arg_text(call, "url"));
  TRY_ARG(width, shell::arg_opt_f64(call, "width"));
  TRY_ARG(height, shell::arg_opt_f64(call, "height"));
  TRY_ARG(label, shell::arg_opt_text(call, "label"));
  TRY_ARG(title, shell::arg_opt_text(call, "title"));
  return talvo_open_window(call.app(), *url, *width, *height, *label, *title);
}

Result<Json> open_app_window(const Invoke& call) {
  TRY_ARG(url, shell::arg_text(call, "url"));
  return talvo_open_app_window(*url);
}

// The update slot is managed state registered by setup; a call before that is refused.
Result<std::shared_ptr<update::UpdateSlot>> update_slot(const Invoke& call) {
  auto slot = call.app().state<update::UpdateSlot>();
  if (!slot) return std::unexpected("state not managed for command `" + call.command() + "`");
  return slot;
}

Result<Json> update_begin(const Invoke& call) {
  TRY_ARG(slot, update_slot(call));
  TRY_ARG(filename, shell::arg_text(call, "filename"));
  TRY_ARG(total, shell::arg_opt_u64(call, "total"));
  // The first * opens the Result, the second the shared_ptr; slot keeps the update slot alive
  // until the call returns.
  return update::talvo_update_begin(**slot, *filename, *total);
}

Result<Json> update_chunk(const Invoke& call) {
  TRY_ARG(slot, update_slot(call));
  TRY_ARG(data, shell::arg_text(call, "data"));
  return update::talvo_update_chunk(call.app(), **slot, *data);
}

Result<Json> update_install(const Invoke& call) {
  TRY_ARG(slot, update_slot(call));
  return update::talvo_update_install(call.app(), **slot);
}

// A queued speech command answers the call from the speech thread.
app::Answer answer_to(const Invoke& call) {
  // The lambda keeps its own copy of call, as it may run after speak or stop has returned.
  return [call](app::Outcome r) { call.answer(std::move(r)); };
}

Result<Json> speak(const Invoke& call) {
  TRY_ARG(text, shell::arg_text(call, "text"));
  TRY_ARG(lang, shell::arg_opt_text(call, "lang"));
  TRY_ARG(rate, shell::arg_opt_f32(call, "rate"));
  app::tts_speak(std::move(*text), std::move(*lang), *rate, answer_to(call));
  // This value only means that the command was queued; invoke_handler drops it, and the real
  // answer comes through answer_to.
  return nullptr;
}

Result<Json> stop(const Invoke& call) {
  app::tts_stop(answer_to(call));
  return nullptr;
}

Result<Json> signin_mint(const Invoke& call) {
  TRY_ARG(access, shell::arg_text(call, "access"));
  return signin::talvo_signin_mint(call.window(), std::move(*access));
}

Result<Json> signin_share(const Invoke& call) {
  TRY_ARG(ticket, shell::arg_text(call, "ticket"));
  return signin::talvo_signin_share(call.window(), std::move(*ticket));
}

#undef TRY_ARG

// Inline: on the thread that delivers page calls. Task: on the async run time. Queued: the
// body decodes the arguments and queues the command, which answers the call itself later;
// only a refused argument is answered at once.
enum class Runs { Inline, Task, Queued };
// The value that body returns is the answer to the call, except for Queued, where it is dropped
// unless it is an error.
struct Entry {
  Runs runs;
  std::function<Result<Json>(const Invoke&)> body;
};

const std::unordered_map<std::string_view, Entry>& command_table() {
  // Built once, on the first call, and constant afterwards. The string_view keys point at string
  // literals, which live as long as the program; a key made from a temporary string would dangle.
  static const std::unordered_map<std::string_view, Entry> table{
      {"talvo_app_ready",
       {Runs::Inline, [](const Invoke& c) { return talvo_app_ready(c.window()); }}},
      {"talvo_gate_open",
       {Runs::Inline, [](const Invoke& c) { return talvo_gate_open(c.window()); }}},
      {"talvo_gate_show",
       {Runs::Inline, [](const Invoke& c) { return talvo_gate_open(c.window()); }}},
      {"talvo_open_app_window", {Runs::Inline, open_app_window}},
      {"talvo_open_window", {Runs::Task, open_window}},
      {"talvo_signin_forget",
       {Runs::Task, [](const Invoke&) { return signin::talvo_signin_forget(); }}},
      {"talvo_signin_forget_here",
       {Runs::Task, [](const Invoke& c) { return signin::talvo_signin_forget_here(c.window()); }}},
      {"talvo_signin_mint", {Runs::Task, signin_mint}},
      {"talvo_signin_share", {Runs::Task, signin_share}},
      {"talvo_signin_state",
       {Runs::Inline, [](const Invoke& c) { return signin::talvo_signin_state(c.window()); }}},
      {"talvo_update_begin", {Runs::Inline, update_begin}},
      {"talvo_update_chunk", {Runs::Inline, update_chunk}},
      {"talvo_update_install", {Runs::Inline, update_install}},
      {"talvo_window_ctl", {Runs::Task, window_ctl}},
      {"tts_available", {Runs::Task, [](const Invoke&) { return app::tts_available(); }}},
      {"tts_speak", {Runs::Queued, speak}},
      {"tts_stop", {Runs::Queued, stop}},
  };
  return table;
}

} // namespace

bool invoke_handler(const Invoke& call) {
  const auto& table = command_table();
  auto it = table.find(call.command());
  if (it == table.end()) return false;
  const Entry& entry = it->second;
  if (entry.runs == Runs::Inline) {
    // The body runs to its end before this function returns, so slow work here holds up the thread
    // that delivers page calls.
    call.answer(entry.body(call));
  } else if (entry.runs == Runs::Queued) {
    // Success must not be answered here, or the call would get two answers: this one and the one
    // from answer_to.
    if (auto queued = entry.body(call); !queued) call.answer(std::move(queued));
  } else {
    // The task may run after this function has returned, when the reference is no longer good, so
    // it captures copies of the call and the body.
    runtime::workers().spawn([call, body = entry.body] {
      try {
        call.answer(body(call));
      } catch (const std::exception& e) {
        // Without this an exception would end the task with the page still waiting for its answer.
        call.reject(std::string("command failed: ") + e.what());
      }
    });
  }
  return true;
}

} // namespace talvo
