// Set by the build (vite.config.ts, vite.testpages.config.ts): true only where the page may talk to
// the DevBridge test server (the development server, the test pages, an explicit test build and
// the unit tests). The product build has it false, so DevBridge is not in the bundle at all.
declare const __KW_DEV_BRIDGE__: boolean;

// Set by the build (frameBuild.ts): the 'sha256-…' source of the message body frame's script, and
// the service's template-asset prefix ("https://" + the deployment's web host + "/v1/template-assets/").
declare const __KW_FRAME_SCRIPT_HASH__: string;
declare const __KW_TEMPLATE_ASSETS__: string;

// Set by the build (workspaceBuild.ts): the origin of the workspace web API, whose "/v1/" requests
// the fetch hook hands to the engine.
declare const __KW_WORKSPACE_API__: string;

declare module "*/frameScript.js?module" {
  export function kwDarkAdapt(doc: Document, base?: string | null): void;
}
