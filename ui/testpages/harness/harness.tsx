// Calls the engine through DevBridge (this page runs outside the webview) and shows the answers,
// for the browser test against a DevBridge server on 127.0.0.1:1430.
import { QueryClientProvider, useQuery } from "@tanstack/react-query";
import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { listenEvent, mailClient } from "../../src/engine/client";
import { errorText } from "../../src/engine/errors";
import { createQueryClient } from "../../src/engine/query";
import "../../src/kit/theme.css";

function Answer({ id, query }: { id: string; query: { data?: unknown; error: unknown; isPending: boolean } }) {
  const text = query.isPending ? "…" : query.error ? `error: ${errorText(query.error)}` : JSON.stringify(query.data);
  return (
    <pre id={id} className="kw-selectable" data-ready={String(!query.isPending)}>
      {text}
    </pre>
  );
}

function Harness() {
  const settings = useQuery({ queryKey: ["settings"], queryFn: () => mailClient.settings() });
  const diagnostics = useQuery({ queryKey: ["diagnostics"], queryFn: () => mailClient.diagnostics() });
  const [events, setEvents] = useState<unknown[]>([]);
  useEffect(() => {
    const off = listenEvent("core-event", (e) => setEvents((list) => [...list, e]));
    return () => void off.then((f) => f());
  }, []);
  return (
    <div style={{ padding: 20, height: "100%", overflow: "auto" }}>
      <h3>settings</h3>
      <Answer id="settings" query={settings} />
      <h3>diagnostics</h3>
      <Answer id="diagnostics" query={diagnostics} />
      <h3>events</h3>
      <pre id="events">{events.map((e) => JSON.stringify(e)).join("\n")}</pre>
    </div>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <QueryClientProvider client={createQueryClient()}>
      <Harness />
    </QueryClientProvider>
  </StrictMode>,
);
