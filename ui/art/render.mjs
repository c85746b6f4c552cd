// Draws the onboarding pictures (art/*.svg, our own drawings) into public/onboarding/*.webp with
// Debian's Chromium. The pictures are committed; run this after changing a drawing:
//   node art/render.mjs
import { readdirSync, readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium } from "../tests/e2e/browser.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(here, "../public/onboarding");
const SIZE = 800; // shown at most 400 px wide: sharp on a 2x screen
mkdirSync(out, { recursive: true });

const browser = await launchChromium();
try {
  const page = await browser.newPage();
  for (const file of readdirSync(here).filter((f) => f.endsWith(".svg"))) {
    const svg = readFileSync(join(here, file), "utf8");
    const data = await page.evaluate(
      async ({ svg, size }) => {
        const img = new Image(size, size);
        img.src = `data:image/svg+xml;base64,${btoa(svg)}`;
        await img.decode();
        const canvas = document.createElement("canvas");
        canvas.width = canvas.height = size;
        canvas.getContext("2d").drawImage(img, 0, 0, size, size);
        return canvas.toDataURL("image/webp", 0.88);
      },
      { svg, size: SIZE },
    );
    const bytes = Buffer.from(data.slice(data.indexOf(",") + 1), "base64");
    writeFileSync(join(out, file.replace(/\.svg$/, ".webp")), bytes);
    console.log(`${file} → onboarding/${file.replace(/\.svg$/, ".webp")} (${bytes.length} bytes)`);
  }
} finally {
  await browser.close();
}
