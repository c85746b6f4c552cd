// @vitest-environment node
// Every engine member of the page names a method the engine's `mail` command lets through. The
// allow-list is read from the engine's own source, wherever its definition lives.
import { readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { ENGINE_MEMBERS } from "../src/engine/client";

const REPO = resolve(__dirname, "../..");
const SKIP = new Set([".git", "node_modules", "build", "dist", "third_party", "ui"]);

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    if (e.isDirectory()) return SKIP.has(e.name) || e.name.startsWith("build") ? [] : sources(join(dir, e.name));
    return /\.(h|hh|hpp|cc|cpp|ipp)$/.test(e.name) ? [join(dir, e.name)] : [];
  });
}

/** The names of the one `MAIL_METHODS = { … }` definition in the C++ sources. */
function engineAllowList(): { file: string; names: string[] } {
  const found = sources(REPO).flatMap((file) => {
    const text = readFileSync(file, "utf8");
    const m = /\bMAIL_METHODS\s*=\s*\{([^}]*)\}/.exec(text);
    return m ? [{ file, names: [...m[1].matchAll(/"([^"]*)"/g)].map((n) => n[1]) }] : [];
  });
  expect(
    found.map((f) => f.file),
    "exactly one definition of MAIL_METHODS",
  ).toHaveLength(1);
  return found[0];
}

describe("the engine's allow-list", () => {
  it("holds every engine member of the page", () => {
    const { names } = engineAllowList();
    expect(names.length).toBeGreaterThan(50);
    const members = [...Object.keys(ENGINE_MEMBERS), "filesList"];
    expect(members).toHaveLength(78);
    expect(members.filter((m) => !names.includes(m))).toEqual([]);
  });
});
