// The page's only road to the native side: shell commands (the engine behind `mail`), shell events
// and the framework's dialogs, opener, start-at-login and window controls. Every call answers with
// a promise: a failure of any kind, down to arguments that cannot be sent, is a rejection with a
// coded envelope, never an exception in the caller's hands.
import { bytesToBase64 } from "./base64";
import { road } from "./bridge";
import type {
  CommandArgs,
  CommandName,
  CommandResult,
  EngineMember,
  EngineMembers,
  EngineResult,
  FileRef,
  MailClient,
  ShellEvents,
  ShellMembers,
} from "./contract";
import type { Desk } from "./desk";
import { clientError, isEngineError } from "./errors";
import { COMMAND, EVENT, FRAMEWORK_COMMAND, MAIN_WINDOW, type EventName } from "./names";
import { translate } from "../texts/translate";

type Args = Record<string, unknown>;

/** Keys whose value is undefined are left out, so a parameter the caller omits is sent as absent. */
function present(args: Args): Args {
  const out: Args = {};
  for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = v;
  return out;
}

function reason(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** Runs `start` and turns whatever it throws into a rejection with a coded envelope. */
function settle<T>(start: () => Promise<T>, code: "bad_arguments" | "listen_failed" = "bad_arguments"): Promise<T> {
  try {
    return start();
  } catch (e) {
    return Promise.reject(isEngineError(e) ? e : clientError(code, reason(e)));
  }
}

/**
 * Why a shell refused a call by throwing instead of answering: arguments that JSON cannot carry
 * (a BigInt, a cycle) or a failure of the bridge itself.
 */
function thrownByShell(e: unknown, args: Args) {
  try {
    JSON.stringify(args);
  } catch (why) {
    return clientError("bad_arguments", reason(why));
  }
  return clientError("bridge_failed", reason(e));
}

type ArgsParam<C extends CommandName> =
  CommandArgs<C> extends Record<string, never> ? [args?: CommandArgs<C>] : [args: CommandArgs<C>];

export function invokeCommand<C extends CommandName>(name: C, ...[args]: ArgsParam<C>): Promise<CommandResult<C>> {
  return settle(() => {
    const r = road();
    if (r.kind === "none") return Promise.reject(clientError("bridge_missing"));
    const clean = present((args ?? {}) as Args);
    if (r.kind === "dev") return r.dev.invoke(name, clean) as Promise<CommandResult<C>>;
    try {
      return Promise.resolve(r.shell.invoke(name, clean)) as Promise<CommandResult<C>>;
    } catch (e) {
      return Promise.reject(thrownByShell(e, clean));
    }
  });
}

export function callEngine<M extends EngineMember>(method: M, args: Args = {}): Promise<EngineResult<M>> {
  return invokeCommand(COMMAND.mail, { method, args: present(args) }) as Promise<EngineResult<M>>;
}

/** Subscribes to a shell event; resolves to the function that ends the subscription. */
export function listenEvent<N extends EventName>(
  name: N,
  handler: (payload: ShellEvents[N]) => void,
): Promise<() => void> {
  return settle(() => {
    const r = road();
    if (r.kind === "none") return Promise.reject(clientError("bridge_missing"));
    const h = handler as (payload: unknown) => void;
    const off: unknown = r.kind === "shell" ? r.shell.listen(name, h) : r.dev.listen(name, h);
    if (typeof off !== "function") return Promise.reject(clientError("listen_failed", "no unsubscribe function"));
    return Promise.resolve(off as () => void);
  }, "listen_failed");
}

function isPlainObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/**
 * A raw-byte answer of the shell is {bytesToken}: the bytes wait, once, under that token on the
 * page's own origin. Any other answer is refused rather than read as an empty file.
 */
async function fetchBytes(answer: unknown): Promise<Uint8Array> {
  const token = isPlainObject(answer) ? answer.bytesToken : undefined;
  if (typeof token !== "string" || token === "") throw clientError("bad_answer", "expected a bytes token");
  let res: Response;
  try {
    res = await fetch(new URL(`/__bytes/${encodeURIComponent(token)}`, window.location.href), { cache: "no-store" });
  } catch (e) {
    throw clientError("bytes_unavailable", reason(e));
  }
  if (!res.ok) {
    let body: unknown = null;
    try {
      body = await res.json();
    } catch {
      // not an envelope: the status says enough
    }
    throw isEngineError(body) ? body : clientError("bytes_unavailable", res.status);
  }
  return new Uint8Array(await res.arrayBuffer());
}

/** The bytes of a file or attachment: through a token from the shell, straight from DevBridge. */
async function bytesCommand<C extends typeof COMMAND.fileBytes | typeof COMMAND.attachmentBytes>(
  cmd: C,
  args: CommandArgs<C>,
): Promise<Uint8Array> {
  const r = road();
  if (r.kind === "dev") {
    const bytes = await r.dev.invoke(cmd, present(args as unknown as Args));
    if (bytes instanceof Uint8Array) return bytes;
    throw clientError("bad_answer", "expected bytes");
  }
  return fetchBytes(await invokeCommand(cmd, ...([args] as ArgsParam<C>)));
}

// ---- dialogs, opener, start at login, window ---------------------------------------------------

const IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "gif", "webp", "heic"];

/** A Yes/No warning question; true for Yes. */
export async function askDialog(message: string, title: string | null = null): Promise<boolean> {
  const r = road();
  if (r.kind === "dev") return r.dev.ask(message);
  return (
    (await invokeCommand(FRAMEWORK_COMMAND.dialogMessage, { message, title, kind: "warning", buttons: "YesNo" })) ===
    true
  );
}

/** Picks files (several at once); an empty list when cancelled. */
export async function openFilesDialog(options: { images?: boolean } = {}): Promise<string[]> {
  if (road().kind === "dev") return [];
  const filters = options.images ? [{ name: translate("compose.imagesFilter"), extensions: IMAGE_EXTENSIONS }] : [];
  const picked = await invokeCommand(FRAMEWORK_COMMAND.dialogOpen, { multiple: true, directory: false, filters });
  if (picked == null) return [];
  return Array.isArray(picked) ? picked.map(String) : [String(picked)];
}

/** Asks where to save; the chosen path or null. */
export async function saveFileDialog(defaultPath: string | null = null): Promise<string | null> {
  if (road().kind === "dev") return null;
  const picked = await invokeCommand(FRAMEWORK_COMMAND.dialogSave, { defaultPath });
  return typeof picked === "string" ? picked : null;
}

export async function openUrl(url: string): Promise<void> {
  const r = road();
  if (r.kind === "dev") return r.dev.openUrl(url);
  await invokeCommand(FRAMEWORK_COMMAND.openerOpenUrl, { url });
}

export async function revealItemInDir(path: string): Promise<void> {
  if (road().kind === "dev") return;
  await invokeCommand(FRAMEWORK_COMMAND.openerRevealItem, { path });
}

export const startAtLogin = {
  async isEnabled(): Promise<boolean> {
    if (road().kind === "dev") return false;
    return (await invokeCommand(FRAMEWORK_COMMAND.autostartIsEnabled)) === true;
  },
  async setEnabled(on: boolean): Promise<void> {
    if (road().kind === "dev") return;
    await invokeCommand(on ? FRAMEWORK_COMMAND.autostartEnable : FRAMEWORK_COMMAND.autostartDisable);
  },
};

type WindowCommand =
  | typeof FRAMEWORK_COMMAND.windowMinimize
  | typeof FRAMEWORK_COMMAND.windowToggleMaximize
  | typeof FRAMEWORK_COMMAND.windowClose
  | typeof FRAMEWORK_COMMAND.windowStartDragging;

async function windowCommand(cmd: WindowCommand): Promise<void> {
  if (road().kind === "dev") return;
  await invokeCommand(cmd, { label: MAIN_WINDOW });
}

export const currentWindow = {
  minimize: () => windowCommand(FRAMEWORK_COMMAND.windowMinimize),
  toggleMaximize: () => windowCommand(FRAMEWORK_COMMAND.windowToggleMaximize),
  close: () => windowCommand(FRAMEWORK_COMMAND.windowClose),
  startDragging: () => windowCommand(FRAMEWORK_COMMAND.windowStartDragging),
  /** Follows the window's focus; resolves to the unsubscribe function. */
  onFocusChanged: (handler: (focused: boolean) => void) => listenEvent(EVENT.focusChanged, (f) => handler(f === true)),
};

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

export const webAppUrl = makeWebAppUrl(() => invokeCommand(COMMAND.apiOrigin));

export function partUrlBase(desk: Desk): string {
  const r = road();
  if (r.kind === "dev") return r.dev.partUrlBase();
  return desk === "win" ? "http://kw-part.localhost/" : "kw-part://";
}

// ---- shell commands the screens call directly --------------------------------------------------

export const files = {
  bytes: (ref: FileRef) => settle(() => bytesCommand(COMMAND.fileBytes, { ...ref })),
  save: async (ref: FileRef) => (await invokeCommand(COMMAND.saveFile, { ...ref })) === true,
  open: async (ref: FileRef) => void (await invokeCommand(COMMAND.openFile, { ...ref })),
  reveal: async (ref: FileRef) => void (await invokeCommand(COMMAND.revealFile, { ...ref })),
};

// ---- MailClient --------------------------------------------------------------------------------

type ArgNames<F> = F extends (...args: infer P) => unknown ? { readonly [K in keyof Required<P>]: string } : never;

/**
 * Engine members: member name (which is also the engine method's name) → argument names in call
 * order, one per parameter of the member. Every member sends exactly these keys. Members no screen
 * of this page calls stay for other front ends. `filesList` is built apart (its options are sent
 * beside accountId). tests/contract.test.ts holds these names against the engine's method table.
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
} as const satisfies { [M in Exclude<EngineMember, "filesList">]: ArgNames<EngineMembers[M]> };

/** Shell members: member name → [shell command, argument names]. */
export const SHELL_MEMBERS = {
  openAttachment: [COMMAND.openAttachment, ["messageId", "partId"]],
  revealAttachment: [COMMAND.revealAttachment, ["messageId", "partId"]],
  attachmentBytes: [COMMAND.attachmentBytes, ["messageId", "partId"]],
  saveAttachment: [COMMAND.saveAttachment, ["messageId", "partId"]],
  saveBytes: [COMMAND.saveBytes, ["dest", "data"]],
  setKeepInTray: [COMMAND.setKeepInTray, ["on"]],
  makeDefaultMailApp: [COMMAND.makeDefaultMailApp, []],
} as const satisfies { [M in keyof ShellMembers]: readonly [CommandName, ArgNames<ShellMembers[M]>] };

/** Defaults of trailing parameters, applied when the caller leaves them out. */
const DEFAULTS: Partial<Record<string, Args>> = {
  deleteForever: { conversation: false },
  send: { sendAt: null },
};

function zip(member: string, names: readonly string[], values: unknown[]): Args {
  const args: Args = {};
  names.forEach((n, i) => (args[n] = values[i]));
  for (const [k, v] of Object.entries(DEFAULTS[member] ?? {})) if (args[k] === undefined) args[k] = v;
  return args;
}

function buildMailClient(): MailClient {
  const client: Record<string, (...values: never[]) => Promise<unknown>> = {};
  for (const [method, names] of Object.entries(ENGINE_MEMBERS)) {
    client[method] = (...values: unknown[]) =>
      settle(() => callEngine(method as EngineMember, zip(method, names, values)));
  }
  for (const [member, [command, names]] of Object.entries(SHELL_MEMBERS)) {
    client[member] = (...values: unknown[]) =>
      settle(() => invokeCommand(command as CommandName, zip(member, names, values) as never) as Promise<unknown>);
  }
  client.filesList = (accountId: string, options: Args = {}) =>
    settle(() => callEngine("filesList", { ...options, accountId }));
  client.saveBytes = (dest: string, data: Uint8Array) =>
    settle(() => invokeCommand(COMMAND.saveBytes, { dest, data: bytesToBase64(data) }));
  client.attachmentBytes = (messageId: string, partId: string) =>
    settle(() => bytesCommand(COMMAND.attachmentBytes, { messageId, partId }));
  return client as unknown as MailClient;
}

/** The page's one client, alive for the page's life. */
export const mailClient: MailClient = buildMailClient();
