// @vitest-environment node
// The page's engine members against the engine's own method table, as `kw-engine-cli --describe`
// prints it: each member names a method the engine serves, sends only keys that method reads and
// every key it requires. ctest names the program (KW_ENGINE_CLI); run alone, the test looks in the
// build folder of `make build`.
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { ENGINE_MEMBERS } from "../src/engine/client";
import type { FilesListOptions } from "../src/engine/contract";

interface EngineArg {
  name: string;
  type: string;
  required: boolean;
}

interface EngineMethod {
  name: string;
  args: EngineArg[];
}

function engineTable(): EngineMethod[] {
  const cli = process.env.KW_ENGINE_CLI ?? resolve(__dirname, "../../build/bin/kw-engine-cli");
  if (!existsSync(cli)) throw new Error(`no ${cli}: build the engine first (make build) or set KW_ENGINE_CLI`);
  return JSON.parse(execFileSync(cli, ["--describe"], { encoding: "utf8" })) as EngineMethod[];
}

/** What filesList sends: accountId beside the keys of its options. */
const FILES_LIST_KEYS = ["accountId", "kind", "q", "cursor", "limit"] as const satisfies readonly (
  "accountId" | keyof FilesListOptions
)[];

/** Every engine member of the page: its method's name → the keys it sends. */
const PAGE: Record<string, readonly string[]> = { ...ENGINE_MEMBERS, filesList: FILES_LIST_KEYS };

/** Where the page's members and the engine's table disagree, one line each. */
function disagreements(page: Record<string, readonly string[]>, table: EngineMethod[]): string[] {
  const rows = new Map(table.map((m) => [m.name, m.args]));
  return Object.entries(page).flatMap(([method, keys]) => {
    const args = rows.get(method);
    if (!args) return [`${method}: the engine serves no such method`];
    const read = new Set(args.map((a) => a.name));
    return [
      ...keys.filter((k) => !read.has(k)).map((k) => `${method}: sends ${k}, which the engine does not read`),
      ...args
        .filter((a) => a.required && !keys.includes(a.name))
        .map((a) => `${method}: leaves out ${a.name}, which the engine requires`),
      ...(new Set(keys).size === keys.length ? [] : [`${method}: sends a key twice`]),
    ];
  });
}

describe("the page's engine contract", () => {
  const table = engineTable();

  it("agrees with the engine's method table", () => {
    expect(table.map((m) => m.name)).toContain("list");
    expect(disagreements(PAGE, table)).toEqual([]);
  });

  it("would show a misspelt key, a dropped required key and a method the engine lacks", () => {
    const page = { signIn: ["address", "pasword", "askPassword"], searchLocal: ["text"] };
    expect(disagreements(page, table)).toEqual([
      "signIn: sends pasword, which the engine does not read",
      "signIn: leaves out password, which the engine requires",
      "searchLocal: the engine serves no such method",
    ]);
  });
});
