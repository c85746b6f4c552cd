// Checks the build output the program embeds: the page document and its hashed assets.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";

const dist = resolve(dirname(fileURLToPath(import.meta.url)), "../dist");
const html = readFileSync(join(dist, "index.html"), "utf8");
const failures = [];
const check = (ok, what) => ok || failures.push(what);

check(/<html lang="en">/.test(html), 'document language "en"');
check(/<meta charset="UTF-8"/i.test(html), "UTF-8 character set");
check(/<meta name="viewport" content="width=device-width, initial-scale=1.0"/.test(html), "viewport");
check(/<title>Kestrelwing Mail<\/title>/.test(html), 'title "Kestrelwing Mail"');
check((html.match(/id="root"/g) ?? []).length === 1, "exactly one #root");
check(
  /<script type="module" crossorigin src="\/assets\/[\w-]+-[\w-]{8}\.js"><\/script>/.test(html),
  "the main script as a module with crossorigin",
);
check(!/<script(?![^>]*\ssrc=)[^>]*>/.test(html), "no inline script");
check(!/<style|\sstyle=/.test(html), "no inline style");
for (const m of html.matchAll(/(?:src|href)="(\/[^"]+)"/g)) {
  check(readdirSync(join(dist, dirname(m[1]))).includes(m[1].split("/").pop()), `${m[1]} exists`);
}
for (const f of readdirSync(join(dist, "assets")))
  check(/^[\w.-]+-[\w-]{8}\.(js|mjs|css)$/.test(f), `hashed asset name ${f}`);
const fonts = readdirSync(join(dist, "fonts")).sort();
check(
  JSON.stringify(fonts) ===
    JSON.stringify([
      "BricolageGrotesque-latin-ext.woff2",
      "BricolageGrotesque-latin.woff2",
      "BricolageGrotesque-vietnamese.woff2",
      "Inter-latin-ext.woff2",
      "Inter-latin.woff2",
      "JetBrainsMono-latin-ext.woff2",
      "JetBrainsMono-latin.woff2",
    ]),
  `font files ${fonts}`,
);
// The PDF worker imports its image decoders by these fixed names (no WebAssembly under the page policy).
const decoders = readdirSync(join(dist, "pdfjs")).sort();
check(
  JSON.stringify(decoders) === JSON.stringify(["jbig2_nowasm_fallback.js", "openjpeg_nowasm_fallback.js"]),
  `PDF image decoders ${decoders}`,
);
for (const f of decoders)
  check(
    /^\/\*[^]*?\*\/\s*export default function/.test(readFileSync(join(dist, "pdfjs", f), "utf8")),
    `${f} is a decoder module`,
  );
const pictures = readdirSync(join(dist, "onboarding")).sort();
check(
  JSON.stringify(pictures) === JSON.stringify(["anywhere.webp", "later.webp", "private.webp", "welcome.webp"]),
  `onboarding pictures ${pictures}`,
);
for (const p of pictures)
  check(
    readFileSync(join(dist, "onboarding", p))
      .subarray(8, 12)
      .toString() === "WEBP",
    `${p} is a WebP picture`,
  );
const explainers = readdirSync(join(dist, "illustrations")).sort();
check(
  JSON.stringify(explainers) === JSON.stringify(["csv-explainer-dark.webp", "csv-explainer.webp"]),
  `illustrations ${explainers}`,
);
for (const p of explainers) {
  // An extended WebP ("VP8X") states its canvas less one as two 24-bit numbers at byte 24; a
  // simple lossy one ("VP8 ") its frame as two 14-bit numbers at byte 26.
  const b = readFileSync(join(dist, "illustrations", p));
  const chunk = b.subarray(12, 16).toString();
  const size =
    chunk === "VP8X"
      ? [b.readUIntLE(24, 3) + 1, b.readUIntLE(27, 3) + 1]
      : [b.readUInt16LE(26) & 0x3fff, b.readUInt16LE(28) & 0x3fff];
  check(
    b.subarray(8, 12).toString() === "WEBP" && JSON.stringify(size) === "[1600,795]",
    `${p} is a 1600 × 795 WebP picture (${size})`,
  );
}
check(!readdirSync(dist).some((f) => /gallery|harness|testpages/.test(f)), "no test pages in dist");

// The product page never talks to the DevBridge test server: its code is not even in the build.
const scripts = readdirSync(join(dist, "assets")).filter((f) => /\.m?js$/.test(f));
for (const f of scripts) {
  const js = readFileSync(join(dist, "assets", f), "utf8");
  check(!/127\.0\.0\.1:1430|localhost:1430|kw-host:/.test(js), `${f} holds no DevBridge address`);
}

// What the window loads before it shows anything: the page's module script and the modules it
// preloads. Later screens come as chunks of their own.
const BUDGET = 110_000; // bytes, gzip
const first = [
  ...html.matchAll(
    /<(?:script type="module"[^>]*\ssrc|link rel="modulepreload"[^>]*\shref)="\/(assets\/[^"]+\.m?js)"/g,
  ),
].map((m) => m[1]);
const gzipped = first.reduce((sum, f) => sum + gzipSync(readFileSync(join(dist, f)), { level: 9 }).length, 0);
check(first.length > 0, "the page's module script is found");
check(gzipped <= BUDGET, `the page's first JavaScript is ${gzipped} bytes gzip, over the budget of ${BUDGET}`);

if (failures.length) {
  console.error(`ui/dist: ${failures.join("; ")}`);
  process.exit(1);
}
console.log(`ui/dist: ok (first JavaScript ${(gzipped / 1000).toFixed(1)} kB gzip of ${BUDGET / 1000} kB)`);
