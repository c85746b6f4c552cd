// The contract between the page and the desktop shell. The shell's user script defines
// `window.__KW__` before any page script runs; the shell's command layer follows the framework
// command names and argument shapes below exactly, so change both sides together.

/** What the shell's user script places on the window. */
export interface ShellBridge {
  /** Runs a shell command; resolves with its "ok" value (or an ArrayBuffer for raw bytes), rejects with its "err" value. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to a shell event; the returned function unsubscribes. */
  listen(event: string, handler: (payload: unknown) => void): () => void;
  /** The shell's OS facts word ("linux" here). */
  platform: string;
}

declare global {
  interface Window {
    __KW__?: ShellBridge;
  }
}

export function shellBridge(): ShellBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__KW__;
}

/** Framework command names the page sends; the shell checks each against its grant table. */
export const FrameworkCommand = {
  dialogMessage: "plugin:dialog|message",
  dialogOpen: "plugin:dialog|open",
  dialogSave: "plugin:dialog|save",
  openerOpenUrl: "plugin:opener|open_url",
  openerRevealItem: "plugin:opener|reveal_item_in_dir",
  autostartIsEnabled: "plugin:autostart|is_enabled",
  autostartEnable: "plugin:autostart|enable",
  autostartDisable: "plugin:autostart|disable",
  windowMinimize: "plugin:window|minimize",
  windowToggleMaximize: "plugin:window|toggle_maximize",
  windowClose: "plugin:window|close",
  windowStartDragging: "plugin:window|start_dragging",
} as const;

/** The one window the page lives in. */
export const MAIN_WINDOW = "main";

/** File-type filter of the open dialog. */
export interface DialogFilter {
  name: string;
  extensions: string[];
}

/**
 * Argument shapes, one per framework command. Results:
 * message → true for Yes, false for No; open → list of picked paths (empty when cancelled);
 * save → picked path or null; open_url, reveal_item_in_dir, enable, disable, window commands → null;
 * is_enabled → boolean.
 */
export interface FrameworkArgs {
  [FrameworkCommand.dialogMessage]: { message: string; title: string | null; kind: "warning"; buttons: "YesNo" };
  [FrameworkCommand.dialogOpen]: { multiple: boolean; directory: false; filters: DialogFilter[] };
  [FrameworkCommand.dialogSave]: { defaultPath: string | null };
  [FrameworkCommand.openerOpenUrl]: { url: string };
  [FrameworkCommand.openerRevealItem]: { path: string };
  [FrameworkCommand.autostartIsEnabled]: Record<string, never>;
  [FrameworkCommand.autostartEnable]: Record<string, never>;
  [FrameworkCommand.autostartDisable]: Record<string, never>;
  [FrameworkCommand.windowMinimize]: { label: typeof MAIN_WINDOW };
  [FrameworkCommand.windowToggleMaximize]: { label: typeof MAIN_WINDOW };
  [FrameworkCommand.windowClose]: { label: typeof MAIN_WINDOW };
  [FrameworkCommand.windowStartDragging]: { label: typeof MAIN_WINDOW };
}

/** Shell events the page hears. "focus-changed" carries the window's focused flag (a boolean). */
export const ShellEvent = {
  coreEvent: "core-event",
  updateState: "update-state",
  notificationOpen: "notification-open",
  openUrl: "open-url",
  menu: "menu",
  pollenroom: "pollenroom",
  focusChanged: "focus-changed",
} as const;
