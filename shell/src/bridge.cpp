/*
 * Injects a script that gives the page a frozen `window.__KW__` object, carries its command calls
 * to the command layer and runs shell events back into it. A call arrives as JSON text in
 * on_message, which checks the page's origin, parses the text and hands it to handle_invoke with a
 * responder. The responder may run on another thread: it fills a heap-held PendingReply and has
 * the default main context run deliver, which answers the page and frees the rest. The name "kw"
 * has to agree between the script, the handler registration and the signal detail.
 */
#include "bridge.hpp"

#include <fmt/format.h>

#include "commands.hpp"
#include "shell.hpp"

namespace kw::shell {

namespace {

// Replies are JSON texts: {"ok": value} or {"err": value}; the script resolves or rejects with
// the value. Text keeps the JavaScriptCore objects out of the command layer entirely.
constexpr std::string_view SCRIPT = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kw;
  if (!handler || window.top !== window) return;
  const listeners = new Map();
  const bridge = {
    platform: "linux",
    invoke(cmd, args) {
      const message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      return handler.postMessage(message).then((reply) => {
        const answer = JSON.parse(reply);
        if (Object.prototype.hasOwnProperty.call(answer, "ok")) return answer.ok;
        throw answer.err;
      }, (failure) => { throw String(failure && failure.message ? failure.message : failure); });
    },
    listen(event, handlerFn) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = { fn: handlerFn };
      listeners.get(name).add(entry);
      return () => { const set = listeners.get(name); if (set) set.delete(entry); };
    },
    emit(event, payload) {
      const set = listeners.get(String(event));
      if (!set) return;
      for (const entry of Array.from(set)) {
        try { entry.fn(payload); } catch (e) { console.error(e); }
      }
    },
  };
  Object.freeze(bridge);
  Object.defineProperty(window, "__KW__", { value: bridge, writable: false, configurable: false });
})();)JS";

// resolve(nullptr) becomes {"ok":null}; the script tests for the key and not its value, so a null
// still resolves. Invalid UTF-8 in the value is replaced instead of making dump throw.
std::string reply_text(const Answer& answer) {
  Json body = Json::object();
  body[answer.ok ? "ok" : "err"] = answer.value;
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Owns one reference to the reply and one to its context, so both outlive on_message while a
// worker prepares the text; deliver gives them back.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string text;
};

// Consumes `pending`, so it may run just once per call. dump escapes control characters, so
// c_str() does not cut the text short at a NUL.
gboolean deliver(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  JSCValue* value = jsc_value_new_string(pending->context, pending->text.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
  return G_SOURCE_REMOVE;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string_view bridge_script() { return SCRIPT; }

// The manager is borrowed from the view without a reference, so the view has to outlive the
// bridge.
Bridge::Bridge(App& app, WebKitWebView* view) : app_(app), view_(view) {
  manager_ = webkit_web_view_get_user_content_manager(view);
  const std::string allowed = fmt::format("{}/*", APP_ORIGIN);
  const gchar* allow_list[] = {allowed.c_str(), nullptr};
  const std::string source(SCRIPT);
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager_, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_, "kw", nullptr);
  // The signal keeps the raw `this`, so the bridge must stay at its address until the destructor
  // disconnects the handler.
  handler_id_ = g_signal_connect(manager_, "script-message-with-reply-received::kw", G_CALLBACK(on_message), this);
}

Bridge::~Bridge() {
  if (handler_id_ != 0) g_signal_handler_disconnect(manager_, handler_id_);
  webkit_user_content_manager_unregister_script_message_handler(manager_, "kw");
}

bool Bridge::on_app_origin() const {
  const gchar* uri = webkit_web_view_get_uri(view_);
  if (uri == nullptr) return false;
  std::string_view u(uri);
  return starts_with(u, APP_ORIGIN) && (u.size() == APP_ORIGIN.size() || u[APP_ORIGIN.size()] == '/');
}

bool Bridge::emit(std::string_view event, const Json& payload) {
  if (!on_app_origin()) return false;
  // Both arguments are JSON texts, which are valid JavaScript expressions. The event name is
  // dumped strictly and has to be UTF-8, while bad bytes in the payload are replaced.
  const std::string js = fmt::format("window.__KW__ && window.__KW__.emit({}, {});", Json(std::string(event)).dump(),
                                     payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return true;
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
  auto* bridge = static_cast<Bridge*>(self);
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), {}};
  auto responder = [pending](Answer answer) {
    pending->text = reply_text(answer);
    // On the thread that owns the main context this can run deliver at once, so `pending` may be
    // gone on return and the responder must not be called again.
    g_main_context_invoke(nullptr, deliver, pending);
  };
  if (!bridge->on_app_origin()) {
    // A page that is not the app's own gets no answer it could use.
    responder(Answer::reject("Commands are not available on this page"));
    return TRUE;
  }
  Json message;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    // Parsing without exceptions gives a discarded value on bad text; like the null left by a
    // non-string message, it is no object and ends in the rejection below.
    message = Json::parse(text, nullptr, false);
    g_free(text);
  }
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    responder(Answer::reject("invalid command message"));
    return TRUE;
  }
  Invocation call{message["cmd"].get<std::string>(), message.value("args", Json::object()), std::string(MAIN_LABEL),
                  true};
  // Copied before the call is moved away, since the "not found" text still needs it.
  const std::string name = call.name;
  if (!handle_invoke(bridge->app_, std::move(call), responder))
    responder(Answer::reject(fmt::format("Command {} not found", name)));
  return TRUE;
}

}  // namespace kw::shell
