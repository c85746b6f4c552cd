// The page's only road to the native side: shell commands (the engine behind `mail`), shell events
// and the framework's dialogs, opener, start-at-login and window controls.
import { FrameworkCommand, MAIN_WINDOW, shellBridge, type FrameworkArgs } from "./bridge";
import { bytesToBase64 } from "./base64";
import type { Desk } from "./desk";
import { devBridge } from "./devbridge";
import { translate } from "../texts/translate";

type Args = Record<string, unknown>;

/** Keys whose value is undefined are left out, so a parameter the caller omits is sent as absent. */
function present(args: Args): Args {
  const out: Args = {};
  for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = v;
  return out;
}

export function invokeCommand<T = unknown>(name: string, args: Args = {}): Promise<T> {
  const shell = shellBridge();
  const clean = present(args);
  return (shell ? shell.invoke(name, clean) : devBridge().invoke(name, clean)) as Promise<T>;
}

export function callEngine<T = unknown>(method: string, args: Args = {}): Promise<T> {
  return invokeCommand<T>("mail", { method, args: present(args) });
}

/** Subscribes to a shell event; resolves to the function that ends the subscription. */
export function listenEvent<T = unknown>(name: string, handler: (payload: T) => void): Promise<() => void> {
  const shell = shellBridge();
  const h = handler as (payload: unknown) => void;
  return Promise.resolve(shell ? shell.listen(name, h) : devBridge().listen(name, h));
}

function framework<C extends keyof FrameworkArgs>(cmd: C, args: FrameworkArgs[C]): Promise<unknown> {
  return invokeCommand(cmd, args as Args);
}

/** Bytes answers arrive as an ArrayBuffer from the shell and as a Uint8Array from DevBridge. */
function asBytes(value: unknown): Uint8Array {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (Array.isArray(value)) return Uint8Array.from(value as number[]);
  return new Uint8Array();
}

// ---- dialogs, opener, start at login, window ---------------------------------------------------

const IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "gif", "webp", "heic"];

/** A Yes/No warning question; true for Yes. */
export async function askDialog(message: string, title: string | null = null): Promise<boolean> {
  if (!shellBridge()) return devBridge().ask(message);
  return (await framework(FrameworkCommand.dialogMessage, { message, title, kind: "warning", buttons: "YesNo" })) === true;
}

/** Picks files (several at once); an empty list when cancelled. */
export async function openFilesDialog(options: { images?: boolean } = {}): Promise<string[]> {
  if (!shellBridge()) return [];
  const filters = options.images ? [{ name: translate("compose.imagesFilter"), extensions: IMAGE_EXTENSIONS }] : [];
  const picked = await framework(FrameworkCommand.dialogOpen, { multiple: true, directory: false, filters });
  if (picked == null) return [];
  return Array.isArray(picked) ? picked.map(String) : [String(picked)];
}

/** Asks where to save; the chosen path or null. */
export async function saveFileDialog(defaultPath: string | null = null): Promise<string | null> {
  if (!shellBridge()) return null;
  const picked = await framework(FrameworkCommand.dialogSave, { defaultPath });
  return typeof picked === "string" ? picked : null;
}

export async function openUrl(url: string): Promise<void> {
  if (!shellBridge()) return devBridge().openUrl(url);
  await framework(FrameworkCommand.openerOpenUrl, { url });
}

export async function revealItemInDir(path: string): Promise<void> {
  if (!shellBridge()) return;
  await framework(FrameworkCommand.openerRevealItem, { path });
}

export const startAtLogin = {
  async isEnabled(): Promise<boolean> {
    if (!shellBridge()) return false;
    return (await framework(FrameworkCommand.autostartIsEnabled, {})) === true;
  },
  async setEnabled(on: boolean): Promise<void> {
    if (!shellBridge()) return;
    await framework(on ? FrameworkCommand.autostartEnable : FrameworkCommand.autostartDisable, {});
  },
};

export const currentWindow = {
  minimize: () => windowCommand(FrameworkCommand.windowMinimize),
  toggleMaximize: () => windowCommand(FrameworkCommand.windowToggleMaximize),
  close: () => windowCommand(FrameworkCommand.windowClose),
  startDragging: () => windowCommand(FrameworkCommand.windowStartDragging),
  /** Follows the window's focus; resolves to the unsubscribe function. */
  onFocusChanged: (handler: (focused: boolean) => void) => listenEvent<boolean>("focus-changed", (f) => handler(f === true)),
};

async function windowCommand(
  cmd:
    | typeof FrameworkCommand.windowMinimize
    | typeof FrameworkCommand.windowToggleMaximize
    | typeof FrameworkCommand.windowClose
    | typeof FrameworkCommand.windowStartDragging,
): Promise<void> {
  if (!shellBridge()) return;
  await framework(cmd, { label: MAIN_WINDOW });
}

// ---- addresses -------------------------------------------------------------------------------

/** Builds `webAppUrl` around one `api_origin` answer kept for the page's life. */
export function makeWebAppUrl(askOrigin: () => Promise<string>): (path: string) => Promise<string> {
  let origin: Promise<string> | null = null;
  return async (path: string) => {
    origin ??= askOrigin().then(webOrigin, (e: unknown) => {
      origin = null; // a failed ask is tried again on the next use
      throw e;
    });
    const base = await origin;
    return base + (path.startsWith("/") ? path : `/${path}`);
  };
}

/** The web application's origin for a service base URL. */
export function webOrigin(apiBase: string): string {
  const stripped = apiBase.replace(/\/v1\/?$/, "");
  // A local service runs beside the web application's development server, which listens on 3000.
  return stripped.replace(/^(https?:\/\/(?:localhost|127\.0\.0\.1)):\d+$/, "$1:3000");
}

export const webAppUrl = makeWebAppUrl(() => invokeCommand<string>("api_origin"));

export function partUrlBase(desk: Desk): string {
  if (!shellBridge()) return devBridge().partUrlBase();
  return desk === "win" ? "http://kw-part.localhost/" : "kw-part://";
}

// ---- shell commands the screens call directly --------------------------------------------------

export interface FileRef {
  accountId: string;
  partId: string;
  filename: string;
}

export const files = {
  bytes: async (ref: FileRef) => asBytes(await invokeCommand("file_bytes", { ...ref })),
  save: async (ref: FileRef) => (await invokeCommand("save_file", { ...ref })) === true,
  open: async (ref: FileRef) => void (await invokeCommand("open_file", { ...ref })),
  reveal: async (ref: FileRef) => void (await invokeCommand("reveal_file", { ...ref })),
};

// ---- MailClient --------------------------------------------------------------------------------

/**
 * Engine members: member name (which is also the engine method's name) → argument names in call
 * order. Every member sends exactly these keys. Members no screen of this page calls stay for
 * other front ends.
 */
export const ENGINE_MEMBERS = {
  accounts: [],
  signIn: ["address", "password", "askPassword"],
  signInAny: ["email", "password", "askPassword", "code"],
  signInWorkspace: ["email", "password", "askPassword", "code"],
  googleStart: [],
  appleStart: [],
  googleFinish: ["askPassword"],
  googleCancel: [],
  googleWake: [],
  unlock: ["accountId", "password"],
  signOut: ["accountId"],
  deleteAddress: ["accountId", "confirm"],
  unsentFor: ["accountId"],
  setAskPassword: ["accountId", "ask"],
  setNotify: ["accountId", "on"],
  devices: ["accountId"],
  revokeDevice: ["accountId", "deviceId"],
  fromOptions: [],
  addressSettings: ["accountId"],
  createAlias: ["accountId", "localPart"],
  removeAlias: ["accountId", "aliasId"],
  list: ["query"],
  openMessage: ["id"],
  refresh: ["accountId", "folder"],
  loadOlder: ["accountId", "folder"],
  setView: ["view"],
  search: ["text", "accountId", "folder"],
  searchRemote: ["text", "accountId", "folder"],
  setFlags: ["ids", "change"],
  snooze: ["ids", "until"],
  deleteForever: ["id", "conversation"],
  emptyTrash: ["accountId"],
  allowImages: ["id", "alwaysForSender"],
  allowedSenders: [],
  removeAllowedSender: ["sender"],
  draft: ["id"],
  newDraft: ["accountId", "mode", "sourceId"],
  saveDraft: ["draft"],
  deleteDraft: ["id"],
  continueDraft: ["id"],
  attach: ["draftId", "path"],
  removeAttachment: ["draftId", "index"],
  send: ["draftId", "undoMs", "sendAt"],
  cancelScheduled: ["messageId"],
  cancelSend: ["outboxId"],
  retrySend: ["outboxId"],
  outbox: [],
  settings: [],
  setSetting: ["key", "value"],
  validateRecipients: ["to", "cc", "bcc"],
  inboxes: ["accountId"],
  createInbox: ["accountId", "inbox"],
  templates: ["accountId"],
  template: ["accountId", "id"],
  templatePreview: ["accountId", "id", "variables", "subject"],
  signaturePreview: ["accountId", "address"],
  setDraftTemplate: ["draftId", "templateId"],
  contactsAccount: ["accountId"],
  contactAudiences: ["accountId"],
  contacts: ["accountId", "query"],
  companies: ["accountId", "q"],
  company: ["accountId", "id"],
  recurringList: ["accountId"],
  recurringGet: ["accountId", "id"],
  recurringPreview: ["accountId", "rule"],
  recurringCreate: ["accountId", "input"],
  recurringUpdate: ["accountId", "id", "patch"],
  recurringDelete: ["accountId", "id"],
  recurringSkip: ["accountId", "id"],
  recurringRun: ["accountId", "id"],
  filesTable: ["accountId", "partId", "filename"],
  filesAttachable: ["accountId"],
  attachFromFiles: ["draftId", "files"],
  workspaceRequest: ["accountId", "request"],
  diagnostics: [],
  saveLogs: ["path"],
  reportError: ["source", "message", "stack"],
} as const satisfies Record<string, readonly string[]>;

/** Shell members: member name → [shell command, argument names]. */
export const SHELL_MEMBERS = {
  openAttachment: ["open_attachment", ["messageId", "partId"]],
  revealAttachment: ["reveal_attachment", ["messageId", "partId"]],
  attachmentBytes: ["attachment_bytes", ["messageId", "partId"]],
  saveAttachment: ["save_attachment", ["messageId", "partId"]],
  saveBytes: ["save_bytes", ["dest", "data"]],
  setKeepInTray: ["set_keep_in_tray", ["on"]],
  makeDefaultMailApp: ["make_default_mail_app", []],
} as const satisfies Record<string, readonly [string, readonly string[]]>;

/** Defaults of trailing parameters, applied when the caller leaves them out. */
const DEFAULTS: Partial<Record<string, Args>> = {
  deleteForever: { conversation: false },
  send: { sendAt: null },
};

type Params<N extends readonly string[]> = { [K in keyof N]?: unknown };
// Records come with the screens that read them; until then results are untyped JSON.
type Member<N extends readonly string[]> = (...args: Params<N>) => Promise<any>;

export type MailClient = { [M in keyof typeof ENGINE_MEMBERS]: Member<(typeof ENGINE_MEMBERS)[M]> } & {
  [M in Exclude<keyof typeof SHELL_MEMBERS, "saveBytes" | "attachmentBytes">]: Member<(typeof SHELL_MEMBERS)[M][1]>;
} & {
  /** Files view options ({kind, q, cursor, limit}) are sent beside accountId. */
  filesList(accountId: string, options?: { kind?: string; q?: string; cursor?: string | null; limit?: number }): Promise<any>;
  /** Writes bytes to a path the user picked in the save dialog. */
  saveBytes(dest: string, data: Uint8Array): Promise<unknown>;
  attachmentBytes(messageId: string, partId: string): Promise<Uint8Array>;
};

function zip(member: string, names: readonly string[], values: unknown[]): Args {
  const args: Args = {};
  names.forEach((n, i) => (args[n] = values[i]));
  for (const [k, v] of Object.entries(DEFAULTS[member] ?? {})) if (args[k] === undefined) args[k] = v;
  return args;
}

function buildMailClient(): MailClient {
  const client: Record<string, unknown> = {};
  for (const [method, names] of Object.entries(ENGINE_MEMBERS)) {
    client[method] = (...values: unknown[]) => callEngine(method, zip(method, names, values));
  }
  for (const [member, [command, names]] of Object.entries(SHELL_MEMBERS)) {
    client[member] = (...values: unknown[]) => invokeCommand(command, zip(member, names, values));
  }
  client.filesList = (accountId: string, options: Args = {}) => callEngine("filesList", { ...options, accountId });
  client.saveBytes = (dest: string, data: Uint8Array) => invokeCommand("save_bytes", { dest, data: bytesToBase64(data) });
  client.attachmentBytes = async (messageId: string, partId: string) =>
    asBytes(await invokeCommand("attachment_bytes", { messageId, partId }));
  return client as MailClient;
}

/** The page's one client, alive for the page's life. */
export const mailClient: MailClient = buildMailClient();
