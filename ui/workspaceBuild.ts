// The workspace web API's base for the page's workspace client: the origin of the service base the
// deployment builds in (KW_API_BASE_DEFAULT, from config/deployment.cmake). The page never reaches
// it itself: the fetch hook hands every request under it to the engine.
import type { Plugin } from "vite";

export function workspaceApiOrigin(): string {
  const base = process.env.KW_API_BASE_DEFAULT ?? "https://api.kestrelwing.com/v1";
  const url = new URL(base);
  if (url.protocol !== "https:" && url.protocol !== "http:")
    throw new Error(`KW_API_BASE_DEFAULT must be an http(s) address, got '${base}'`);
  return url.origin;
}

export function workspaceBase(): Plugin {
  return {
    name: "kw-workspace-base",
    config: () => ({ define: { __KW_WORKSPACE_API__: JSON.stringify(workspaceApiOrigin()) } }),
  };
}
