// The page side of the shell's bridge: one self-contained script that the shell runs at document
// start in the top frame of the app's pages (embedded into the program at build time, see
// shell/src/bridge.cpp). The shell puts the page load's nonce (64 hexadecimal characters) in place
// of the placeholder that `nonce` starts as; it lives only in this closure, never in the DOM. Every
// message is the nonce followed by the JSON text {cmd, args}; replies are JSON texts {"ok": value}
// or {"err": value}, and the script resolves or rejects with the value. Raw bytes resolve as
// {"bytesToken": token}, which the page's client fetches once from the app's own scheme. Text keeps
// the JavaScriptCore objects out of the command layer entirely. What the script uses is taken before
// any page script runs, so a page script that replaces those globals later never sees a message.
(() => {
  const nonce = "@KW_NONCE@";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kw;
  if (!handler || window.top !== window) return;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const hasOwn = Object.prototype.hasOwnProperty;
  const text = (failure) => String(failure && failure.message ? failure.message : failure);
  const listeners = new Map();
  const bridge = {
    platform: "linux",
    invoke(cmd, args) {
      let message;
      try {
        message = nonce + stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (failure) {
        return Promise.reject(text(failure));
      }
      return post(message).then((reply) => {
        const answer = parse(reply);
        if (hasOwn.call(answer, "ok")) return answer.ok;
        throw answer.err;
      }, (failure) => { throw text(failure); });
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
})();
