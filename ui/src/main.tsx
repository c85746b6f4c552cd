import { QueryClientProvider, useQueryClient } from "@tanstack/react-query";
import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { failureFlash, FlashContext } from "./engine/actions";
import { subscribeAppEvents } from "./engine/events";
import { createQueryClient } from "./engine/query";
import { installSelectMenu, Notice, Wordmark } from "./kit";
import { translate } from "./texts/translate";
import "./kit/theme.css";

// The screens mount here as they land; until then the page shows the product mark, keeps the
// root's event subscriptions and shows the flash line.
const queryClient = createQueryClient();
installSelectMenu();

function Root() {
  const qc = useQueryClient();
  const [flash, setFlash] = useState<string | null>(null);
  useEffect(() => {
    const off = subscribeAppEvents(qc, { onFlash: setFlash });
    // A page without its bridge (opened outside the program) says so, once.
    off.catch((e: unknown) => {
      const text = failureFlash(e);
      if (text !== null) setFlash(text);
    });
    return () => {
      off.then(
        (end) => end(),
        () => {},
      );
    };
  }, [qc]);
  return (
    <FlashContext value={setFlash}>
      <div style={{ height: "100%", display: "grid", placeItems: "center", alignContent: "center", gap: 24 }}>
        <Wordmark tile={40} word={22} subtitle={translate("app.name")} />
        {flash !== null && <Notice text={flash} onDismiss={() => setFlash(null)} />}
      </div>
    </FlashContext>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <QueryClientProvider client={queryClient}>
      <Root />
    </QueryClientProvider>
  </StrictMode>,
);
