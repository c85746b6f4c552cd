// The enrichment agent screen takes the contacts host's "agent" place; it loads as its own chunk.
import { lazy, Suspense } from "react";
import { registerContactsScreen } from "../../contacts/ContactsHost";

const EnrichmentAgentScreen = lazy(() => import("./EnrichmentAgentScreen"));

registerContactsScreen("agent", (props) => (
  <Suspense fallback={null}>
    <EnrichmentAgentScreen {...props} />
  </Suspense>
));
