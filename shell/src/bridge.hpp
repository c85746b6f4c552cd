// The bridge between the page and the shell: `window.__KW__` (invoke, listen, platform), the
// script message handler "kw" with reply, and events run into the page. Only the main webview
// has it, and it answers only while that webview shows the app's own origin.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "mail_core/rpc_args.hpp"

namespace kw::shell {

struct App;

// How a command call ends: resolved with a value, or rejected with a value (an error envelope
// or a plain text as a JSON string).
struct Answer {
  bool ok;
  Json value;
  static Answer resolve(Json v) { return {true, std::move(v)}; }
  static Answer reject(Json v) { return {false, std::move(v)}; }
};
// Answers a call exactly once, from any thread; the reply reaches the page on the main thread.
using Responder = std::function<void(Answer)>;

class Bridge {
 public:
  Bridge(App& app, WebKitWebView* view);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Runs `window.__KW__.emit(event, payload)` in the page, on the main thread, while the view
  // shows the app's origin. False when the page was elsewhere.
  bool emit(std::string_view event, const Json& payload);
  bool on_app_origin() const;

 private:
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  App& app_;
  WebKitWebView* view_;
  WebKitUserContentManager* manager_;
  gulong handler_id_ = 0;
};

// The user script that defines `window.__KW__` before any page script runs.
std::string_view bridge_script();

}  // namespace kw::shell
