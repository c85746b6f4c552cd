import { QueryClientProvider } from "@tanstack/react-query";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { createQueryClient } from "./engine/query";
import { installSelectMenu, Wordmark } from "./kit";
import { translate } from "./texts/translate";
import "./kit/theme.css";

// The screens mount here as they land; until then the page shows the product mark.
const queryClient = createQueryClient();
installSelectMenu();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <QueryClientProvider client={queryClient}>
      <div style={{ height: "100%", display: "grid", placeItems: "center" }}>
        <Wordmark tile={40} word={22} subtitle={translate("app.name")} />
      </div>
    </QueryClientProvider>
  </StrictMode>,
);
