import { availableParallelism } from "node:os";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";
import { fontFiles } from "./fonts.ts";
import { frameScript } from "./frameBuild.ts";
import { workspaceBase } from "./workspaceBuild.ts";

// Tests fix the clock's time zone (one with clock changes) and the locale, so date texts are stable.
if (process.env.VITEST) {
  process.env.TZ = "Europe/Berlin";
  process.env.LANG = "en_US.UTF-8";
}

// The program embeds everything under dist/, so only the page itself is built here; the UI kit
// gallery and other test pages have their own configuration and output folder.
//
// The built page talks to the shell only. The DevBridge test server is allowed in the development
// server, in the unit tests and in a build asked for by name (KW_DEV_BRIDGE=1 npm run build), never
// in the product build, which leaves DevBridge out entirely.
export default defineConfig(({ command }) => ({
  plugins: [react(), fontFiles(), frameScript({ writeHash: true }), workspaceBase()],
  define: {
    __KW_DEV_BRIDGE__: JSON.stringify(command === "serve" || !!process.env.VITEST || process.env.KW_DEV_BRIDGE === "1"),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "safari15",
    assetsDir: "assets",
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/setup.ts"],
    // ctest runs this beside the browser tests, the lint and the engine's tests: a screen test
    // that takes 2 s alone can take many times that on a busy machine.
    testTimeout: 20000,
    // One worker per core, at least two: the default leaves a core free, which on a two-core
    // machine halves the run while ctest's other tests wait on their own I/O much of the time.
    maxWorkers: Math.max(2, availableParallelism()),
    css: false,
    benchmark: { include: ["bench/**/*.bench.{ts,tsx}"] },
  },
}));
