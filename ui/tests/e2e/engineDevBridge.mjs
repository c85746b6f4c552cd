// The real DevBridge (tests/devbridge, the program kw-devbridge) as a child process: the engine,
// opened in a fresh temporary folder, served to the test page's origin on 127.0.0.1:1430, the
// address a page outside the webview calls, or on `port` (0: a free one) for a harness that makes
// the calls itself. With `background` the engine's own tasks run (sync, live updates, outbox), as
// in the program; with `apiBase` it talks to that service (a loopback fake).
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { DEV_BRIDGE_PORT } from "./stubDevBridge.mjs";

const START_MS = 30000;

/**
 * Resolves once the server listens. `base` is its address, `call` asks the engine directly (with
 * the page's origin), `notice` sends a notice through the engine's event bus, `streamOpened`
 * resolves once a page's event stream is subscribed.
 */
export function startEngineDevBridge({ program, origin, background = false, apiBase = null, port = DEV_BRIDGE_PORT }) {
  const args = ["--origin", origin, "--port", String(port)];
  if (background) args.push("--background");
  if (apiBase) args.push("--api-base", apiBase);
  const child = spawn(program, args, {
    stdio: ["pipe", "pipe", "inherit"],
  });
  let base = null;
  let opened;
  const streamOpened = new Promise((r) => (opened = r));
  const exited = new Promise((r) => child.on("exit", (code, signal) => r(code ?? signal)));
  const listening = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("kw-devbridge did not start")), START_MS);
    exited.then((code) => reject(new Error(`kw-devbridge ended early (${code})`)));
    createInterface({ input: child.stdout }).on("line", (line) => {
      if (line.startsWith("listening ")) {
        clearTimeout(timer);
        base = line.slice("listening ".length).trim();
        resolve();
      } else if (line === "events-open") {
        opened();
      }
    });
  });
  return listening.then(() => ({
    base,
    async call(method, args = {}) {
      const res = await fetch(`${base}/call`, {
        method: "POST",
        headers: { "content-type": "application/json", origin },
        body: JSON.stringify({ method, args }),
      });
      return res.json();
    },
    notice(code, message) {
      child.stdin.write(`notice ${code} ${message}\n`);
    },
    streamOpened: () => streamOpened,
    close() {
      child.stdin.end("quit\n");
      return exited;
    },
  }));
}
