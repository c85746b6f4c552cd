// Draws the quick import's two explainer pictures (a spreadsheet with the name, email and
// audience columns and what each holds), light and dark, 1600 × 795, into public/illustrations/.
// Run once by hand with `node scripts/csv-explainer.mjs` when the artwork changes; the pictures
// are committed. Uses Debian's Chromium to draw on a canvas and encode WebP.
import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const out = join(dirname(fileURLToPath(import.meta.url)), "../public/illustrations");

function draw(dark) {
  const W = 1600;
  const H = 795;
  const c = document.createElement("canvas");
  c.width = W;
  c.height = H;
  const g = c.getContext("2d");
  const col = dark
    ? { bg: "#15171b", grid: "#262b33", head: "#20242b", fg: "#e9ebef", dim: "#98a0ac", accent: "#38b6e8", tags: ["#38b6e8", "#a48bff", "#30d158"] }
    : { bg: "#fbfcfd", grid: "#e6e9ef", head: "#eef0f4", fg: "#14161b", dim: "#59606c", accent: "#1795cf", tags: ["#1795cf", "#6d4ff0", "#12924a"] };
  g.fillStyle = col.bg;
  g.fillRect(0, 0, W, H);
  const x0 = 120;
  const y0 = 150;
  const widths = [60, 360, 520, 380];
  const rowH = 84;
  const rows = [
    ["", "A", "B", "C"],
    ["1", "name", "email", "audience"],
    ["2", "Maya Lindqvist", "maya@example.com", "All subscribers"],
    ["3", "Tomás Okafor", "tomas@example.com", "Customers"],
    ["4", "", "priya@example.com", ""],
  ];
  const total = widths.reduce((a, b) => a + b, 0);
  g.fillStyle = dark ? "#191c21" : "#ffffff";
  g.fillRect(x0, y0, total, rowH * rows.length);
  g.fillStyle = col.head;
  g.fillRect(x0, y0, total, rowH);
  g.fillRect(x0, y0, widths[0], rowH * rows.length);
  g.strokeStyle = col.grid;
  g.lineWidth = 2;
  for (let r = 0; r <= rows.length; r++) {
    g.beginPath();
    g.moveTo(x0, y0 + r * rowH);
    g.lineTo(x0 + total, y0 + r * rowH);
    g.stroke();
  }
  let x = x0;
  for (let i = 0; i <= widths.length; i++) {
    g.beginPath();
    g.moveTo(x, y0);
    g.lineTo(x, y0 + rowH * rows.length);
    g.stroke();
    x += widths[i] ?? 0;
  }
  g.textBaseline = "middle";
  rows.forEach((row, r) => {
    let cx = x0;
    row.forEach((cell, i) => {
      const head = r === 0 || i === 0;
      g.font = `${r === 1 ? 600 : head ? 600 : 400} ${head ? 30 : 34}px Inter, "DejaVu Sans", sans-serif`;
      g.fillStyle = head ? col.dim : r === 1 ? col.accent : col.fg;
      const tx = head ? cx + widths[i] / 2 - g.measureText(cell).width / 2 : cx + 24;
      if (i === 3 && r >= 2 && cell) {
        const w = g.measureText(cell).width + 36;
        g.fillStyle = `${col.tags[r - 2]}26`;
        g.beginPath();
        g.roundRect(cx + 16, y0 + r * rowH + 20, w, rowH - 40, 22);
        g.fill();
        g.fillStyle = col.tags[r - 2];
        g.fillText(cell, cx + 34, y0 + r * rowH + rowH / 2);
      } else {
        g.fillText(cell, tx, y0 + r * rowH + rowH / 2);
      }
      cx += widths[i];
    });
  });
  const notes = [
    ["optional", x0 + widths[0] + widths[1] / 2],
    ["required", x0 + widths[0] + widths[1] + widths[2] / 2],
    ["optional · blank goes to the default audience", x0 + widths[0] + widths[1] + widths[2] + widths[3] / 2],
  ];
  g.font = `500 28px Inter, "DejaVu Sans", sans-serif`;
  const bottom = y0 + rowH * rows.length;
  notes.forEach(([text, cx], i) => {
    g.strokeStyle = i === 1 ? col.accent : col.dim;
    g.fillStyle = i === 1 ? col.accent : col.dim;
    g.beginPath();
    g.moveTo(cx, bottom + 14);
    g.lineTo(cx, bottom + 58);
    g.stroke();
    const lines = i === 2 ? ["optional", "blank: default audience"] : [text];
    lines.forEach((l, k) => g.fillText(l, cx - g.measureText(l).width / 2, bottom + 86 + k * 36));
  });
  return c.toDataURL("image/webp", 0.9);
}

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--headless", "--no-sandbox", "--disable-gpu"] });
const page = await browser.newPage();
for (const [dark, name] of [
  [false, "csv-explainer.webp"],
  [true, "csv-explainer-dark.webp"],
]) {
  const url = await page.evaluate(draw, dark);
  writeFileSync(join(out, name), Buffer.from(url.split(",")[1], "base64"));
}
await browser.close();
