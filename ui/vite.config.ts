import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";
import { fontFiles } from "./fonts.ts";

// Tests fix the clock's time zone (one with clock changes) and the locale, so date texts are stable.
if (process.env.VITEST) {
  process.env.TZ = "Europe/Berlin";
  process.env.LANG = "en_US.UTF-8";
}

// The program embeds everything under dist/, so only the page itself is built here; the UI kit
// gallery and other test pages have their own configuration and output folder.
export default defineConfig({
  plugins: [react(), fontFiles()],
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
    css: false,
  },
});
