import { resolve } from "node:path";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";
import { fontFiles } from "./fonts.ts";
import { frameScript } from "./frameBuild.ts";
import { workspaceBase } from "./workspaceBuild.ts";

// Test-only pages (the UI kit gallery, the DevBridge harness, and the app itself as it runs outside
// the webview, on DevBridge). Built into the folder named by KW_TESTPAGES_OUT (inside the build
// tree), never into dist/: everything in dist/ is embedded in the program.
const root = resolve(__dirname, "testpages");

export default defineConfig({
  root,
  base: "/",
  plugins: [react(), fontFiles(), frameScript(), workspaceBase()],
  // Test pages run in an ordinary browser against DevBridge.
  define: { __KW_DEV_BRIDGE__: "true" },
  build: {
    outDir: process.env.KW_TESTPAGES_OUT ?? resolve(__dirname, "../build/ui/testpages"),
    emptyOutDir: true,
    target: "safari15",
    rollupOptions: {
      input: {
        gallery: resolve(root, "gallery/index.html"),
        harness: resolve(root, "harness/index.html"),
        app: resolve(root, "app/index.html"),
        frame: resolve(root, "frame/index.html"),
        listbench: resolve(root, "listbench/index.html"),
        calendarbench: resolve(root, "calendarbench/index.html"),
      },
    },
  },
});
