import { QueryClientProvider } from "@tanstack/react-query";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppRoot } from "./app/AppRoot";
import { installErrorReporter } from "./app/errorReporter";
import { installLinkInterceptor } from "./app/linkInterceptor";
import { createQueryClient } from "./engine/query";
import { installSelectMenu } from "./kit";
import "./kit/theme.css";

// The start of the page, once and in this order: the error reporter, the link interceptor, then
// the root screen inside the query cache's provider, with the page-wide select menu.
installErrorReporter();
installLinkInterceptor();
const queryClient = createQueryClient();
installSelectMenu();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <QueryClientProvider client={queryClient}>
      <AppRoot />
    </QueryClientProvider>
  </StrictMode>,
);
