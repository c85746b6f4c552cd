import { resolve } from "node:path";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";
import { fontFiles } from "./fonts.ts";

// Test-only pages (the UI kit gallery). Built into the folder named by KW_GALLERY_OUT (the build
// tree), never into dist/.
export default defineConfig({
  root: resolve(__dirname, "gallery"),
  base: "/",
  plugins: [react(), fontFiles()],
  build: {
    outDir: process.env.KW_GALLERY_OUT ?? resolve(__dirname, "../build/ui-gallery"),
    emptyOutDir: true,
    target: "safari15",
  },
});
