// Set by the build (vite.config.ts, vite.testpages.config.ts): true only where the page may talk to
// the DevBridge test server (the development server, the test pages, an explicit test build and
// the unit tests). The product build has it false, so DevBridge is not in the bundle at all.
declare const __KW_DEV_BRIDGE__: boolean;
