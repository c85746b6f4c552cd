#include "window/bridge.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "bridge_script.hpp"
#include "kw_base/error.hpp"
#include "kw_base/json.hpp"
#include "kw_base/log.hpp"
#include "kw_base/rt.hpp"
#include "mail_core/rpc.hpp"
#include "window/commands.hpp"
#include "window/raw_bytes.hpp"
#include "window/shell.hpp"

namespace kw::shell {

namespace {

// The nonce of a page load: 32 random bytes as 64 hexadecimal characters.
constexpr std::size_t NONCE_BYTES = 32;
constexpr std::string_view NONCE_PLACEHOLDER = "@KW_NONCE@";

// The whole page side of the bridge, ui/src/engine/shellScript.js, embedded at build time: the
// page's lint and tests read the same file. Exactly one placeholder takes the page load's nonce.
constexpr std::string_view SCRIPT = embedded::BRIDGE_SCRIPT;
static_assert(SCRIPT.find(NONCE_PLACEHOLDER) != std::string_view::npos &&
                  SCRIPT.find(NONCE_PLACEHOLDER) == SCRIPT.rfind(NONCE_PLACEHOLDER),
              "the bridge script holds the nonce placeholder once");

std::string reply_text(Answer answer) {
  if (answer.bytes) {
    auto token = raw_bytes::keep(std::move(*answer.bytes));
    if (!token) return reply_text(Answer::reject(error::envelope(token.error())));
    return fmt::format(R"({{"ok":{{"bytesToken":"{}"}}}})", *token);
  }
  if (!answer.text.empty()) return fmt::format(R"({{"{}":{}}})", answer.ok ? "ok" : "err", answer.text);
  Json body = Json::object();
  body[answer.ok ? "ok" : "err"] = std::move(answer.value);
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One reply on its way to the page. The WebKit and JavaScriptCore objects are released on the
// main thread, where they belong.
struct Delivery {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string text;
};

gboolean deliver(gpointer data) {
  std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
  JSCValue* value = jsc_value_new_string(d->context, d->text.c_str());
  webkit_script_message_reply_return_value(d->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(d->reply);
  g_object_unref(d->context);
  return G_SOURCE_REMOVE;
}

// The page's side of one call: answered once, by whichever copy of the responder comes first. A
// call whose every responder went away unanswered (a body that lost it) gets the "internal"
// rejection rather than a promise that never settles.
class ReplyChannel {
 public:
  ReplyChannel(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;
  ~ReplyChannel() {
    if (!sent_.load()) send(internal_failure("a call that lost its answer"));
  }

  void send(Answer answer) {
    if (sent_.exchange(true)) return;
    std::string text;
    try {
      text = reply_text(std::move(answer));
    } catch (...) {
      text = R"({"err":"internal"})";
    }
    g_main_context_invoke(nullptr, deliver, new Delivery{reply_, context_, std::move(text)});
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> sent_{false};
};

Responder responder_for(WebKitScriptMessageReply* reply, JSCValue* value) {
  auto channel = std::make_shared<ReplyChannel>(reply, jsc_value_get_context(value));
  return [channel](Answer answer) { channel->send(std::move(answer)); };
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Compares without stopping at the first difference, so the time taken says nothing of how much
// of a guess was right.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string bridge_script(std::string_view nonce) {
  std::string script(SCRIPT);
  script.replace(script.find(NONCE_PLACEHOLDER), NONCE_PLACEHOLDER.size(), nonce);
  return script;
}

Answer internal_failure(std::string_view where) noexcept {
  log::exception_escaped("shell", where);
  try {
    return Answer::reject(error::envelope(error::internal()));
  } catch (...) {
    return Answer{false, Json()};
  }
}

PageMessage read_message(std::string_view text, std::string_view nonce) {
  if (nonce.empty() || !same_secret(text.substr(0, nonce.size()), nonce)) return Unanswered{};
  auto parsed = kw::json::parse(text.substr(nonce.size()));
  if (!parsed) {
    return Answer::reject(error::envelope(
        rpc::bad_argument("args", "the call could not be read as JSON (malformed, or nested too deeply)")));
  }
  Json& message = *parsed;
  auto cmd = message.is_object() ? message.find("cmd") : message.end();
  if (cmd == message.end() || !cmd->is_string()) return Answer::reject("invalid command message");
  Invocation call{std::move(cmd->get_ref<std::string&>()), Json::object(), std::string(MAIN_LABEL), true};
  if (auto args = message.find("args"); args != message.end()) call.args = std::move(*args);
  return call;
}

Bridge::Bridge(App& app, WebKitWebView* view) : app_(app), view_(view) {
  manager_ = webkit_web_view_get_user_content_manager(view);
  new_page_load();
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_, "kw", nullptr);
  handler_id_ = g_signal_connect(manager_, "script-message-with-reply-received::kw", G_CALLBACK(on_message), this);
  policy_id_ = g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  // Bytes that the previous page did not fetch are of no use to the next one.
  load_id_ = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                                if (event == WEBKIT_LOAD_STARTED) raw_bytes::drop_all();
                              }),
                              nullptr);
}

Bridge::~Bridge() {
  if (load_id_ != 0) g_signal_handler_disconnect(view_, load_id_);
  if (policy_id_ != 0) g_signal_handler_disconnect(view_, policy_id_);
  if (handler_id_ != 0) g_signal_handler_disconnect(manager_, handler_id_);
  webkit_user_content_manager_unregister_script_message_handler(manager_, "kw");
  if (script_ != nullptr) {
    webkit_user_content_manager_remove_script(manager_, script_);
    webkit_user_script_unref(script_);
  }
}

void Bridge::new_page_load() {
  if (script_ != nullptr) {
    webkit_user_content_manager_remove_script(manager_, script_);
    webkit_user_script_unref(script_);
    script_ = nullptr;
  }
  refusal_logged_ = false;
  auto token = rt::random_hex(NONCE_BYTES);
  if (!token) {
    // Without randomness there is no nonce, so no script and no answer: the bridge fails closed.
    nonce_.clear();
    KW_ERROR(LOG_TARGET, "no bridge for this page: the random source gave no nonce", {"code", token.error().code});
    return;
  }
  nonce_ = std::move(*token);
  const std::string allowed = fmt::format("{}/*", APP_ORIGIN);
  const gchar* allow_list[] = {allowed.c_str(), nullptr};
  const std::string source = bridge_script(nonce_);
  script_ = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager_, script_);
}

gboolean Bridge::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) {
  // The main document's response comes before its scripts run, and the web process hears of the
  // new script before the decision: each page load gets a nonce of its own.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE &&
      webkit_response_policy_decision_is_main_frame_main_resource(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
    static_cast<Bridge*>(self)->new_page_load();
  return FALSE;  // the decision itself is left to the other handlers and the default
}

bool Bridge::on_app_origin() const {
  const gchar* uri = webkit_web_view_get_uri(view_);
  if (uri == nullptr) return false;
  std::string_view u(uri);
  return starts_with(u, APP_ORIGIN) && (u.size() == APP_ORIGIN.size() || u[APP_ORIGIN.size()] == '/');
}

bool Bridge::emit(std::string_view event, const Json& payload) {
  return emit_text(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool Bridge::emit_text(std::string_view event, std::string_view payload_json) {
  if (!on_app_origin()) return false;
  const std::string js =
      fmt::format("window.__KW__ && window.__KW__.emit({}, {});", Json(std::string(event)).dump(), payload_json);
  webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return true;
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
  auto* bridge = static_cast<Bridge*>(self);
  try {
    if (!bridge->on_app_origin()) {
      // A page that is not the app's own gets no answer it could use.
      responder_for(reply, value)(Answer::reject("Commands are not available on this page"));
      return TRUE;
    }
    std::string text;
    if (jsc_value_is_string(value)) {
      gchar* raw = jsc_value_to_string(value);
      text = raw;
      g_free(raw);
    }
    PageMessage message = read_message(text, bridge->nonce_);
    if (std::holds_alternative<Unanswered>(message)) {
      // Not from the script of this page load (a frame inside the page, or a stale page): the
      // reply is left alone, so the poster learns nothing, and nothing runs.
      if (!bridge->refusal_logged_) {
        bridge->refusal_logged_ = true;
        KW_WARN(LOG_TARGET, "refused a message without the page's nonce");
      }
      return TRUE;
    }
    Responder respond = responder_for(reply, value);
    if (auto* refusal = std::get_if<Answer>(&message)) {
      respond(std::move(*refusal));
      return TRUE;
    }
    guarded("bridge", respond, [&] {
      Invocation call = std::move(std::get<Invocation>(message));
      const std::string name = call.name;
      if (!handle_invoke(bridge->app_, std::move(call), respond))
        respond(Answer::reject(fmt::format("Command {} not found", name)));
    });
  } catch (...) {
    // Reached only before a responder was made; the reply then settles with no value.
    (void)internal_failure("bridge");
  }
  return TRUE;
}

}  // namespace kw::shell
