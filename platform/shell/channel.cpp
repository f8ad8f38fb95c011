// The command channel: one script-message handler with replies per webview. Every call gets
// exactly one answer: a malformed envelope, a missing key, a refused check, an unknown command
// and bad arguments each reject with their text.
#include "platform/shell/detail.hpp"
#include "platform/shell/envelope.hpp"
#include "platform/shell/page_api_text.hpp" // generated

#include <jsc/jsc.h>

namespace talvo::shell {

struct Invoke::State {
  std::string command;
  Json args = Json::object();
  bool raw = false;
  WindowHandle window;
  // Held until the answer, which takes both to the main thread and releases them there.
  detail::ScriptReplyPtr reply;
  GRef<JSCContext> jsc; // the message's context, for the answer value
  std::atomic<bool> answered{false};

  void send(std::string envelope) {
    if (!reply) return;
    auto deliver = [r = reply.release(), ctx = jsc.release(), envelope = std::move(envelope)] {
      detail::ScriptReplyPtr answer_to(r);
      auto context = GRef<JSCContext>::adopt(ctx);
      auto v = GRef<JSCValue>::adopt(jsc_value_new_string(ctx, envelope.c_str()));
      webkit_script_message_reply_return_value(answer_to.get(), v.get());
    };
    if (detail::on_main_thread())
      deliver();
    else if (!detail::post_to_main(deliver)) {
      // The loop has stopped; the page is going away with it. The reply is leaked rather than
      // released off the main thread.
    }
  }

  ~State() {
    if (!answered.exchange(true)) {
      send(Json{{"ok", false}, {"e", "command dropped without an answer"}}.dump());
    }
  }
};

const std::string& Invoke::command() const {
  return s_->command;
}
const Json& Invoke::args() const {
  return s_->args;
}
bool Invoke::raw_payload() const {
  return s_->raw;
}
const WindowHandle& Invoke::window() const {
  return s_->window;
}
AppHandle Invoke::app() const {
  return AppHandle{};
}

void Invoke::resolve(Json value) const {
  if (s_->answered.exchange(true)) return;
  Json env{{"ok", true}, {"v", std::move(value)}};
  s_->send(env.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Invoke::reject(std::string error) const {
  if (s_->answered.exchange(true)) return;
  Json env{{"ok", false}, {"e", std::move(error)}};
  s_->send(env.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Argument decoding ------------------------------------------------------------------------

namespace {

std::string arg_error(const Invoke& call, std::string_view name, std::string_view why) {
  return "invalid args `" + std::string(name) + "` for command `" + call.command() +
         "`: " + std::string(why);
}

const char* type_name(const Json& v) {
  switch (v.type()) {
  case Json::value_t::null:
    return "null";
  case Json::value_t::boolean:
    return "a boolean";
  case Json::value_t::string:
    return "a string";
  case Json::value_t::array:
    return "an array";
  case Json::value_t::object:
    return "an object";
  case Json::value_t::number_float:
    return "a floating point number";
  default:
    return "an integer";
  }
}

// The named argument, or nullptr when missing or null. Errors for a raw payload.
Result<const Json*> lookup(const Invoke& call, std::string_view name) {
  if (call.raw_payload())
    return std::unexpected(
        arg_error(call, name, "the call carries raw bytes, not named arguments"));
  auto it = call.args().find(std::string(name));
  if (it == call.args().end() || it->is_null()) return nullptr;
  return &*it;
}

} // namespace

Result<std::string> arg_text(const Invoke& call, std::string_view name) {
  auto v = lookup(call, name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(arg_error(call, name, "missing required key"));
  if (!(*v)->is_string())
    return std::unexpected(
        arg_error(call, name, std::string("expected a string, got ") + type_name(**v)));
  return (*v)->get<std::string>();
}

Result<std::optional<std::string>> arg_opt_text(const Invoke& call, std::string_view name) {
  auto v = lookup(call, name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::string>{};
  if (!(*v)->is_string())
    return std::unexpected(
        arg_error(call, name, std::string("expected a string, got ") + type_name(**v)));
  return std::optional<std::string>((*v)->get<std::string>());
}

Result<std::optional<double>> arg_opt_f64(const Invoke& call, std::string_view name) {
  auto v = lookup(call, name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<double>{};
  if (!(*v)->is_number())
    return std::unexpected(
        arg_error(call, name, std::string("expected a number, got ") + type_name(**v)));
  return std::optional<double>((*v)->get<double>());
}

Result<std::optional<float>> arg_opt_f32(const Invoke& call, std::string_view name) {
  auto d = arg_opt_f64(call, name);
  if (!d) return std::unexpected(d.error());
  if (!*d) return std::optional<float>{};
  return std::optional<float>(static_cast<float>(**d));
}

Result<std::optional<std::uint64_t>> arg_opt_u64(const Invoke& call, std::string_view name) {
  auto v = lookup(call, name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::uint64_t>{};
  const Json& j = **v;
  if (j.is_number_unsigned()) return std::optional<std::uint64_t>(j.get<std::uint64_t>());
  if (j.is_number_integer()) {
    auto i = j.get<std::int64_t>();
    if (i >= 0) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(i));
    return std::unexpected(
        arg_error(call, name, "expected an unsigned integer, got a negative number"));
  }
  return std::unexpected(
      arg_error(call, name, std::string("expected an unsigned integer, got ") + type_name(j)));
}

namespace detail {

std::string page_api_script(const std::string& key) {
  std::string text(kPageApiScript);
  static constexpr std::string_view kPlaceholder = "__TALVO_CHANNEL_KEY__";
  auto pos = text.find(kPlaceholder);
  if (pos != std::string::npos) text.replace(pos, kPlaceholder.size(), key);
  return text;
}

namespace {

// The whole string, NUL characters included: a name cut at a NUL would be another name.
std::string js_string(JSCValue* v, bool* ok) {
  std::string out;
  GBytesPtr bytes(jsc_value_to_string_as_bytes(v));
  gsize size = 0;
  const char* data =
      bytes ? static_cast<const char*>(g_bytes_get_data(bytes.get(), &size)) : nullptr;
  *ok = data != nullptr || (bytes && size == 0);
  if (data) out.assign(data, size);
  return out;
}

void reject_now(JSCValue* message, WebKitScriptMessageReply* reply, const std::string& text) {
  std::string env =
      Json{{"ok", false}, {"e", text}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto v = GRef<JSCValue>::adopt(jsc_value_new_string(jsc_value_get_context(message), env.c_str()));
  webkit_script_message_reply_return_value(reply, v.get());
}

gboolean message_received(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer data) {
  WindowRec* rec = find_window(static_cast<std::uint64_t>(GPOINTER_TO_SIZE(data)));
  if (!rec) {
    reject_now(value, reply, "the window is gone");
    return TRUE;
  }
  if (!value) return FALSE;
  bool ok_text = false;
  std::string text = jsc_value_is_string(value) ? js_string(value, &ok_text) : std::string();
  auto envelope =
      ok_text ? parse_envelope(text, rec->key) : std::unexpected(EnvelopeError::NotOwnPage);
  const std::string refused = "call refused: it does not come from the window's own page";
  if (!envelope && envelope.error() == EnvelopeError::NotOwnPage) {
    reject_now(value, reply, refused);
    return TRUE;
  }
  if (!envelope) {
    reject_now(value, reply, "malformed call");
    return TRUE;
  }
  // The document that sent the call, never the one the window is loading or shows by now.
  auto document = calling_document(*rec, envelope->document);
  if (!document) {
    reject_now(value, reply, refused);
    return TRUE;
  }
  const std::string& command = envelope->command;

  auto state = std::make_shared<Invoke::State>();
  state->command = command;
  state->window = WindowHandle(rec->label, rec->id, *document);
  state->reply = ScriptReplyPtr(webkit_script_message_reply_ref(reply));
  state->jsc = GRef<JSCContext>::ref(jsc_value_get_context(value));
  Invoke call(state);

  Origin origin;
  origin.url = *document;
  origin.local = origin.url.starts_with(std::string(kAppOrigin) + "/");
  const auto& check = app().ctx.check;
  bool admitted =
      command == kChannelDataCommand || (check && check(command, rec->label, rec->label, origin));
  if (!admitted) {
    call.reject("Command " + command + " not allowed by ACL");
    return TRUE;
  }
  if (!envelope->args_object) {
    call.reject("invalid arguments for command `" + command + "`: expected a JSON object");
    return TRUE;
  }
  state->raw = envelope->raw;
  state->args = std::move(envelope->args);

  bool taken = false;
  try {
    if (command.starts_with("plugin:"))
      taken = dispatch_core_plugin(call);
    else if (app().handler)
      taken = app().handler(call);
  } catch (const std::exception& e) {
    call.reject(std::string("command failed: ") + e.what());
    return TRUE;
  }
  if (!taken) call.reject("Command " + command + " not found");
  return TRUE;
}

} // namespace

void connect_channel(WindowRec& rec) {
  webkit_user_content_manager_register_script_message_handler_with_reply(rec.content.get(), "talvo",
                                                                         nullptr);
  g_signal_connect(rec.content.get(), "script-message-with-reply-received::talvo",
                   G_CALLBACK(message_received), GSIZE_TO_POINTER(rec.id));
}

void deliver_event(std::string_view event, const std::string& payload_json,
                   std::optional<std::string_view> target_label) {
  std::string script = "window.__TALVO_SHELL_DISPATCH__&&window.__TALVO_SHELL_DISPATCH__(" +
                       Json(std::string(event)).dump() + "," + Json(payload_json).dump() + ");";
  for (auto& [id, rec] : app().windows) {
    if (target_label && rec->label != *target_label) continue;
    auto it = rec->listeners.find(event);
    if (it == rec->listeners.end() || it->second.empty()) continue;
    webkit_web_view_evaluate_javascript(rec->webview, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
}

} // namespace detail
} // namespace talvo::shell
