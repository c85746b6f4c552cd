// Puts the Companies tab and a company's profile in the contacts pane. Each loads as its own
// chunk the first time it shows, so the desk's first script does not carry them.
import { lazy, Suspense } from "react";
import { registerContactsScreen } from "../../contacts/ContactsHost";

const CompaniesScreen = lazy(() => import("./CompaniesScreen").then((m) => ({ default: m.CompaniesScreen })));
const CompanyProfile = lazy(() => import("./CompanyProfile").then((m) => ({ default: m.CompanyProfile })));

registerContactsScreen("companies", () => (
  <Suspense fallback={null}>
    <CompaniesScreen />
  </Suspense>
));
registerContactsScreen("company", ({ id }) => (
  <Suspense fallback={null}>
    <CompanyProfile key={id} id={id ?? ""} />
  </Suspense>
));
