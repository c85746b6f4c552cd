// Puts the People tab and the backup screen in the contacts pane. Each loads as its own chunk the
// first time it shows, so the desk's first script does not carry them.
import { lazy, Suspense } from "react";
import { registerContactsScreen } from "../../contacts/ContactsHost";

const ContactsScreen = lazy(() => import("./ContactsScreen"));
const ContactsBackupScreen = lazy(() => import("./ContactsBackupScreen"));

registerContactsScreen("people", () => (
  <Suspense fallback={null}>
    <ContactsScreen />
  </Suspense>
));
registerContactsScreen("backup", () => (
  <Suspense fallback={null}>
    <ContactsBackupScreen />
  </Suspense>
));
