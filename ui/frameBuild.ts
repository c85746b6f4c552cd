// The message body frame's script and the values built around it. The script file goes into each
// frame document byte for byte; its 'sha256-…' source is computed here, from the same bytes, for
// the frame's own policy (__KW_FRAME_SCRIPT_HASH__) and, when the build names a file in
// KW_FRAME_HASH_OUT, written there for the shell's build, which adds it to the page policy (a
// frame given its document inline inherits the page's policy, so both must admit the script). The
// service's web host (KW_WEB_HOST, from config/deployment.cmake) gives the template-asset prefix.
//
// Importing "…/frameScript.js?raw" gives the file's text; "…/frameScript.js?module" the same text
// as a module that exports its kwDarkAdapt (the page runs it over its own same-origin frames).
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";

const here = dirname(fileURLToPath(import.meta.url));
export const FRAME_SCRIPT = resolve(here, "src/mail/frame/frameScript.js");

/** The CSP hash source of the frame script as it stands on disk. */
export function frameScriptHash(): string {
  return `'sha256-${createHash("sha256").update(readFileSync(FRAME_SCRIPT)).digest("base64")}'`;
}

/** The host the build was given; the deployment's default when built outside CMake (tests). */
function webHost(): string {
  const host = process.env.KW_WEB_HOST ?? "kestrelwing.com";
  if (!/^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$/.test(host))
    throw new Error(`KW_WEB_HOST must be a lower-case host name, got '${host}'`);
  return host;
}

export function frameValues(): Record<string, string> {
  return {
    __KW_FRAME_SCRIPT_HASH__: JSON.stringify(frameScriptHash()),
    __KW_TEMPLATE_ASSETS__: JSON.stringify(`https://${webHost()}/v1/template-assets/`),
  };
}

export function frameScript({ writeHash = false }: { writeHash?: boolean } = {}): Plugin {
  return {
    name: "kw-frame-script",
    config: () => ({ define: frameValues() }),
    load(id) {
      const [file, query] = id.split("?");
      if (file !== FRAME_SCRIPT || query !== "module") return null;
      this.addWatchFile(FRAME_SCRIPT);
      return `${readFileSync(FRAME_SCRIPT, "utf8")}\nexport { kwDarkAdapt };\n`;
    },
    closeBundle() {
      const out = process.env.KW_FRAME_HASH_OUT;
      if (!writeHash || !out) return;
      mkdirSync(dirname(out), { recursive: true });
      const tmp = `${out}.${process.pid}.tmp`;
      writeFileSync(tmp, `${frameScriptHash()}\n`);
      renameSync(tmp, out);
    },
  };
}
