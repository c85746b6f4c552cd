// Copies the variable font files into the build under the names the style sheet asks for. The
// @font-face rules themselves are hand-written in src/kit/fonts.css, so the unicode ranges are ours.
// The PDF library's image decoders that need no WebAssembly, and the page's own pictures (public/),
// are laid out beside them.
import { copyFileSync, existsSync, mkdirSync, readdirSync, renameSync, rmSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";

const require = createRequire(import.meta.url);

/** Output name (under fonts/) → file inside its @fontsource-variable package. */
export const FONT_FILES: Record<string, string> = {
  "BricolageGrotesque-latin.woff2":
    "@fontsource-variable/bricolage-grotesque/files/bricolage-grotesque-latin-wght-normal.woff2",
  "BricolageGrotesque-latin-ext.woff2":
    "@fontsource-variable/bricolage-grotesque/files/bricolage-grotesque-latin-ext-wght-normal.woff2",
  "BricolageGrotesque-vietnamese.woff2":
    "@fontsource-variable/bricolage-grotesque/files/bricolage-grotesque-vietnamese-wght-normal.woff2",
  "Inter-latin.woff2": "@fontsource-variable/inter/files/inter-latin-wght-normal.woff2",
  "Inter-latin-ext.woff2": "@fontsource-variable/inter/files/inter-latin-ext-wght-normal.woff2",
  "JetBrainsMono-latin.woff2": "@fontsource-variable/jetbrains-mono/files/jetbrains-mono-latin-wght-normal.woff2",
  "JetBrainsMono-latin-ext.woff2":
    "@fontsource-variable/jetbrains-mono/files/jetbrains-mono-latin-ext-wght-normal.woff2",
};

/**
 * Output name (under pdfjs/) → file inside pdfjs-dist: the JPEG 2000 and JBIG2/CCITT decoders as
 * plain JavaScript. The page policy allows no WebAssembly, and the library's worker loads these by
 * their fixed names from the folder the renderer names (src/files/pdfRenderer.ts).
 */
export const PDF_DECODER_FILES: Record<string, string> = {
  "openjpeg_nowasm_fallback.js": "pdfjs-dist/wasm/openjpeg_nowasm_fallback.js",
  "jbig2_nowasm_fallback.js": "pdfjs-dist/wasm/jbig2_nowasm_fallback.js",
};

/** The folders laid out from packages rather than from public/, with their files. */
const PACKAGE_FOLDERS: Record<string, Record<string, string>> = { fonts: FONT_FILES, pdfjs: PDF_DECODER_FILES };

/** Copies a file unless the copy is already there; through a rename, so no reader sees half a file. */
function copyOnce(from: string, to: string): void {
  if (existsSync(to) && statSync(to).size === statSync(from).size && statSync(to).mtimeMs >= statSync(from).mtimeMs)
    return;
  mkdirSync(dirname(to), { recursive: true });
  // Builds may run side by side (the browser tests build the test pages).
  const tmp = `${to}.${process.pid}.tmp`;
  copyFileSync(from, tmp);
  renameSync(tmp, to);
}

/** Makes `to` hold what `from` holds (the package folders aside): new files copied, files gone from `from` removed. */
function mirror(from: string, to: string): void {
  const wanted = new Set(existsSync(from) ? readdirSync(from) : []);
  for (const name of readdirSync(to)) {
    // A ".tmp" file is another build's copy on its way.
    if (!(name in PACKAGE_FOLDERS) && !name.endsWith(".tmp") && !wanted.has(name))
      rmSync(resolve(to, name), { recursive: true, force: true });
  }
  for (const name of wanted) {
    const src = resolve(from, name);
    if (statSync(src).isDirectory()) {
      mkdirSync(resolve(to, name), { recursive: true });
      mirror(src, resolve(to, name));
    } else {
      copyOnce(src, resolve(to, name));
    }
  }
}

/**
 * Lays the font files, the PDF decoders and the pictures of public/ out as the public folder
 * (under node_modules, never in the sources), so the style sheet's "/fonts/…", the PDF worker's
 * "/pdfjs/…" and the screens' "/onboarding/…" addresses resolve both in the dev server and in the
 * build.
 */
export function fontFiles(): Plugin {
  return {
    name: "kw-font-files",
    config(config) {
      const root = resolve(config.root ?? process.cwd());
      const dir = resolve(dirname(fileURLToPath(import.meta.url)), "node_modules/.kw-public");
      for (const [folder, files] of Object.entries(PACKAGE_FOLDERS)) {
        mkdirSync(resolve(dir, folder), { recursive: true });
        for (const [name, file] of Object.entries(files))
          copyOnce(require.resolve(file, { paths: [root] }), resolve(dir, folder, name));
      }
      mirror(resolve(dirname(fileURLToPath(import.meta.url)), "public"), dir);
      return { publicDir: dir };
    },
  };
}
