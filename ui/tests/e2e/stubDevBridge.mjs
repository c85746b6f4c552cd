// A stand-in for the DevBridge server (tests/devbridge serves the real engine the same way): the
// protocol the page speaks, on 127.0.0.1:1430, answering only the test page's own origin.
import { createServer } from "node:http";

export const DEV_BRIDGE_PORT = 1430;

/**
 * answers: method → result (or a function of args). Unknown methods answer {"err": envelope}.
 * events: core events sent on every /events stream as it opens.
 */
export function startStubDevBridge({ origin, answers, events = [] }) {
  const log = [];
  const cors = { "access-control-allow-origin": origin, vary: "Origin" };
  const server = createServer((req, res) => {
    const from = req.headers.origin;
    log.push({ method: req.method, url: req.url, origin: from ?? null });
    if (from !== undefined && from !== origin) {
      res.writeHead(403).end();
      return;
    }
    if (req.method === "OPTIONS") {
      res
        .writeHead(204, {
          ...cors,
          "access-control-allow-methods": "GET, POST",
          "access-control-allow-headers": "content-type",
        })
        .end();
      return;
    }
    if (req.method === "POST" && req.url === "/call") {
      let body = "";
      req.on("data", (c) => (body += c));
      req.on("end", () => {
        const { method, args } = JSON.parse(body);
        const answer = answers[method];
        const json =
          answer === undefined
            ? {
                err: {
                  kind: "Validation",
                  code: "unknown_method",
                  message: `Unknown method ${method}.`,
                  fields: [],
                  detail: null,
                  retryAfterMs: null,
                },
              }
            : { ok: typeof answer === "function" ? answer(args) : answer };
        res.writeHead(200, { ...cors, "content-type": "application/json" }).end(JSON.stringify(json));
      });
      return;
    }
    if (req.method === "GET" && req.url === "/events") {
      res.writeHead(200, { ...cors, "content-type": "text/event-stream", "cache-control": "no-store" });
      for (const e of events) res.write(`data: ${JSON.stringify(e)}\n\n`);
      return; // the stream stays open until the server closes
    }
    res.writeHead(404, cors).end();
  });
  return new Promise((resolve, reject) => {
    server.on("error", reject);
    server.listen(DEV_BRIDGE_PORT, "127.0.0.1", () =>
      resolve({
        log,
        close: () =>
          new Promise((r) => {
            server.closeAllConnections();
            server.close(r);
          }),
      }),
    );
  });
}
