// The type check of the page's contract catches what it should: every line of
// tests/types/mistakes.tsx marked "TSnnnn" fails with that code, and no other line fails, under
// the project's own compiler options.
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

const ui = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const file = resolve(ui, "tests/types/mistakes.tsx");
const config = ts.readConfigFile(resolve(ui, "tsconfig.json"), ts.sys.readFile);
const { options, fileNames } = ts.parseJsonConfigFileContent(config.config, ts.sys, ui);
// The fixture and the project's global declarations (the build's constants).
const program = ts.createProgram([file, ...fileNames.filter((f) => f.endsWith(".d.ts"))], options);
const source = program.getSourceFile(file);

const expected = new Map();
source.text.split("\n").forEach((line, i) => {
  const m = /\/[/*]\s*(TS\d+)\b/.exec(line);
  if (m) expected.set(i + 1, m[1]);
});

const found = new Map();
for (const d of ts.getPreEmitDiagnostics(program)) {
  if (d.file?.fileName !== source.fileName) {
    console.error(`outside the fixture: ${ts.flattenDiagnosticMessageText(d.messageText, " ")}`);
    process.exitCode = 1;
    continue;
  }
  const line = d.file.getLineAndCharacterOfPosition(d.start).line + 1;
  found.set(line, [
    ...(found.get(line) ?? []),
    { code: `TS${d.code}`, text: ts.flattenDiagnosticMessageText(d.messageText, " ") },
  ]);
}

const failures = [];
for (const [line, code] of expected) {
  if (!(found.get(line) ?? []).some((d) => d.code === code))
    failures.push(`line ${line}: expected ${code}, got ${JSON.stringify(found.get(line) ?? "no error")}`);
}
for (const [line, diags] of found) {
  if (!expected.has(line))
    failures.push(`line ${line}: unexpected ${diags.map((d) => `${d.code} ${d.text}`).join("; ")}`);
}
if (expected.size === 0) failures.push("no marked mistakes found");

if (failures.length || process.exitCode) {
  console.error(failures.join("\n"));
  process.exit(1);
}
console.log(`types: all ${expected.size} deliberate mistakes fail the type check`);
