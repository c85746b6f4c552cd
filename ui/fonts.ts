// Copies the variable font files into the build under the names the style sheet asks for. The
// @font-face rules themselves are hand-written in src/kit/fonts.css, so the unicode ranges are ours.
import { copyFileSync, existsSync, mkdirSync, renameSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";

const require = createRequire(import.meta.url);

/** Output name (under fonts/) → file inside its @fontsource-variable package. */
export const FONT_FILES: Record<string, string> = {
  "BricolageGrotesque-latin.woff2": "@fontsource-variable/bricolage-grotesque/files/bricolage-grotesque-latin-wght-normal.woff2",
  "BricolageGrotesque-latin-ext.woff2": "@fontsource-variable/bricolage-grotesque/files/bricolage-grotesque-latin-ext-wght-normal.woff2",
  "BricolageGrotesque-vietnamese.woff2": "@fontsource-variable/bricolage-grotesque/files/bricolage-grotesque-vietnamese-wght-normal.woff2",
  "Inter-latin.woff2": "@fontsource-variable/inter/files/inter-latin-wght-normal.woff2",
  "Inter-latin-ext.woff2": "@fontsource-variable/inter/files/inter-latin-ext-wght-normal.woff2",
  "JetBrainsMono-latin.woff2": "@fontsource-variable/jetbrains-mono/files/jetbrains-mono-latin-wght-normal.woff2",
  "JetBrainsMono-latin-ext.woff2": "@fontsource-variable/jetbrains-mono/files/jetbrains-mono-latin-ext-wght-normal.woff2",
};

/**
 * Lays the font files out as the public folder (under node_modules, never in the sources), so the
 * style sheet's "/fonts/…" addresses resolve both in the dev server and in the build.
 */
export function fontFiles(): Plugin {
  return {
    name: "kw-font-files",
    config(config) {
      const root = resolve(config.root ?? process.cwd());
      const dir = resolve(dirname(fileURLToPath(import.meta.url)), "node_modules/.kw-public");
      mkdirSync(resolve(dir, "fonts"), { recursive: true });
      for (const [name, file] of Object.entries(FONT_FILES)) {
        const from = require.resolve(file, { paths: [root] });
        const to = resolve(dir, "fonts", name);
        if (existsSync(to) && statSync(to).size === statSync(from).size) continue;
        // Builds may run side by side (the browser tests build the test pages): a rename keeps a
        // reader from ever seeing half a file.
        const tmp = `${to}.${process.pid}.tmp`;
        copyFileSync(from, tmp);
        renameSync(tmp, to);
      }
      return { publicDir: dir };
    },
  };
}
