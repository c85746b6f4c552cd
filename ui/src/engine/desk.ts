import { shellBridge } from "./bridge";

export type Desk = "mac" | "win" | "linux";

export const DESK_OVERRIDE_KEY = "kw-platform";

const DESKS: readonly Desk[] = ["mac", "win", "linux"];

/**
 * The desktop the page lays itself out for: an exact override word in local storage wins (so any
 * layout can be looked at on any system); otherwise the shell's OS word.
 */
export function detectDesk(
  storage: Pick<Storage, "getItem"> | undefined = globalThis.localStorage,
  platform: string | undefined = shellBridge()?.platform,
): Desk {
  let override: string | null = null;
  try {
    override = storage?.getItem(DESK_OVERRIDE_KEY) ?? null;
  } catch {
    // Storage can be unavailable (privacy settings); the OS word decides then.
  }
  if (override !== null && (DESKS as readonly string[]).includes(override)) return override as Desk;
  const os = platform ?? "macos";
  if (os === "windows") return "win";
  if (os === "linux") return "linux";
  return "mac";
}
