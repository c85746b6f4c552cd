// The bridge between the page and the shell: `window.__KW__` (invoke, listen, platform), the
// script message handler "kw" with reply, and events run into the page. Only the main webview
// has it, and it answers only while that webview shows the app's own origin, and only messages
// that carry the nonce of the current page load.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <webkit2/webkit2.h>

#include "kw_base/json.hpp"

namespace kw::shell {

struct App;

// How a command call ends: resolved with a value, or rejected with a value (an error envelope
// or a plain text as a JSON string), or resolved with raw bytes.
struct Answer {
  bool ok;
  Json value;
  // When not empty, the value as a JSON text sent in place of `value`: a record whose keys keep
  // their written order.
  std::string text = {};
  // Raw bytes in place of a value: kept under a one-time token (raw_bytes.hpp); the call resolves
  // with {"bytesToken": token}, and the page fetches the bytes under that token.
  std::optional<std::string> bytes = {};
  static Answer resolve(Json v) { return {true, std::move(v)}; }
  static Answer reject(Json v) { return {false, std::move(v)}; }
  static Answer resolve_text(std::string json_text) { return {true, Json(), std::move(json_text)}; }
  static Answer resolve_bytes(std::string raw) { return {true, Json(), {}, std::move(raw)}; }
};
// Answers a call, from any thread; the reply reaches the page on the main thread. A responder
// made by the bridge answers once: copies share it, and a later answer is dropped, so a guard may
// keep a copy to answer for a body that threw.
using Responder = std::function<void(Answer)>;

// One call from the page, as the command layer receives it.
struct Invocation {
  std::string name;
  Json args;
  std::string window_label;
  bool local_origin;
};

// ---- the last guard at the shell's doors

// The rejection of a call that failed inside the shell: the envelope with code "internal", kind
// Server and a fixed message. Logged with `where` and the type of the exception in flight
// ("unknown" outside a catch handler); the exception's text is never shown or logged.
Answer internal_failure(std::string_view where) noexcept;

// Runs `body`; an exception that escapes it answers `respond` with `internal_failure(where)`
// instead of ending the program (GLib and WebKit callbacks cannot carry one).
template <class F>
void guarded(std::string_view where, const Responder& respond, F&& body) noexcept {
  try {
    body();
  } catch (...) {
    try {
      respond(internal_failure(where));
    } catch (...) {
      // Nothing more can be done for this call; the program goes on.
    }
  }
}

// ---- reading a posted message

// A message the shell does not answer at all: it lacks the page load's nonce.
struct Unanswered {};
// What one posted text turns into: no answer, a refusal to send back, or a call to run.
using PageMessage = std::variant<Unanswered, Answer, Invocation>;

// Reads one text posted by the page's script: the nonce, then the JSON text {"cmd": text,
// "args": any value}. Without the exact nonce (or with an empty one: no randomness, no bridge)
// nothing is read. A text the JSON entry refuses (malformed, or nested too deeply) is refused with
// "bad_argument"; a value of another shape with "invalid command message". The arguments are
// moved out of the parsed value, never copied ("args" absent gives {}).
PageMessage read_message(std::string_view text, std::string_view nonce);

class Bridge {
 public:
  Bridge(App& app, WebKitWebView* view);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Runs `window.__KW__.emit(event, payload)` in the page, on the main thread, while the view
  // shows the app's origin. False when the page was elsewhere.
  bool emit(std::string_view event, const Json& payload);
  // The same with the payload as a JSON text (an ordered record keeps its order).
  bool emit_text(std::string_view event, std::string_view payload_json);
  bool on_app_origin() const;
  // The nonce of the current page load (empty when randomness was missing); tests compare it
  // across loads.
  const std::string& nonce() const { return nonce_; }

 private:
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  // A new nonce and the script that carries it, replacing the previous ones.
  void new_page_load();

  App& app_;
  WebKitWebView* view_;
  WebKitUserContentManager* manager_;
  WebKitUserScript* script_ = nullptr;
  std::string nonce_;
  bool refusal_logged_ = false;
  gulong handler_id_ = 0;
  gulong policy_id_ = 0;
  gulong load_id_ = 0;
};

// The user script that defines `window.__KW__` before any page script runs, carrying `nonce`.
std::string bridge_script(std::string_view nonce);

}  // namespace kw::shell
