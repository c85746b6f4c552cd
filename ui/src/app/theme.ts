// The light or dark theme: the "dark" class on the document root. "system" (or no setting)
// follows the desktop's preference, and keeps following it while it stays "system".
import { useEffect } from "react";

const DARK_QUERY = "(prefers-color-scheme: dark)";

export function isDarkTheme(theme: string | undefined, desktopPrefersDark: boolean): boolean {
  const chosen = theme ?? "system";
  return chosen === "dark" || (chosen === "system" && desktopPrefersDark);
}

export function useTheme(theme: string | undefined, root: HTMLElement = document.documentElement): void {
  useEffect(() => {
    const media = typeof window.matchMedia === "function" ? window.matchMedia(DARK_QUERY) : null;
    const apply = () => root.classList.toggle("dark", isDarkTheme(theme, media?.matches ?? false));
    apply();
    if ((theme ?? "system") !== "system" || !media) return;
    media.addEventListener("change", apply);
    return () => media.removeEventListener("change", apply);
  }, [theme, root]);
}
