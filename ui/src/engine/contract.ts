// The engine's and the shell's contract as the page sees it: the records engine methods answer
// with, the arguments they take, the shell commands with their arguments and answers, and the
// events. Records arrive as JSON with every key present unless a field says it may be left out
// (`?`); an optional value is null, never missing.
import type { EventName, FrameworkCommandName, ShellCommandName } from "./names";

/** A JSON value passed through unchanged (template variables, error detail). */
export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };
export type JsonObject = { [key: string]: JsonValue };

// ---- accounts, devices, addresses, inboxes --------------------------------------------------------

export type AccountState = "active" | "locked" | "sessionExpired";

export interface AccountAlias {
  id: string;
  address: string;
}

export interface AccountView {
  id: string;
  address: string;
  displayName: string;
  color: string;
  state: AccountState;
  lockedSince: number | null;
  askPassword: boolean;
  notify: boolean;
  unread: number;
  lastSyncAt: number | null;
  aliases: AccountAlias[];
  lockMessage: string | null;
  viaAccount: string | null;
  viaGoogle: boolean;
  viaApple: boolean;
}

export interface DeviceView {
  id: string;
  name: string;
  platform: string | null;
  createdAt: number;
  lastUsedAt: number;
  current: boolean;
}

export interface FromOption {
  accountId: string;
  address: string;
  displayName: string;
  aliasId: string | null;
}

export interface AliasEntry {
  id: string;
  address: string;
  localPart: string;
  active: boolean;
}

export interface AddressSettingsView {
  accountId: string;
  address: string;
  domain: string;
  canManage: boolean;
  aliases: AliasEntry[];
  used: number | null;
  max: number | null;
}

export interface InboxView {
  id: string;
  address: string;
  displayName: string | null;
  loginEnabled: boolean;
  catchAll: boolean;
  isMe: boolean;
  onThisDevice: boolean;
}

export interface InboxList {
  accountId: string;
  domain: string;
  canManage: boolean;
  inboxes: InboxView[];
  used: number;
  max: number | null;
}

export interface CreatedInbox {
  inbox: InboxView;
  account: AccountView | null;
  signInError: ErrorEnvelope | null;
}

/** The "inbox" argument of createInbox. */
export interface NewInbox {
  localPart: string;
  displayName?: string | null;
  password?: string | null;
  addToApp?: boolean;
}

// ---- message list ---------------------------------------------------------------------------------

export type RowSource = "server" | "local" | "outbox";

/** One list row; all 30 keys are always present. */
export interface MessageSummary {
  id: string;
  accountId: string;
  accountAddress: string;
  folder: string;
  threadId: string | null;
  threadCount: number;
  threadHasMe: boolean;
  from: string;
  fromName: string;
  to: string;
  toName: string | null;
  subject: string;
  snippet: string;
  label: string | null;
  labelColor: string | null;
  avatarColor: string | null;
  unread: boolean;
  starred: boolean;
  hasAttachments: boolean;
  receivedAt: number;
  status: string | null;
  outgoing: boolean;
  authSummary: string | null;
  authFailChip: string | null;
  pending: boolean;
  source: RowSource;
  scheduledAt: number | null;
  scheduleError: string | null;
  snoozedUntil: number | null;
  resurfacedAt: number | null;
}

export interface ViewCount {
  folder: string;
  count: number;
}

export interface ListLabel {
  name: string;
  color: string;
}

export interface MessageListPage {
  rows: MessageSummary[];
  total: number;
  unread: number;
  hasMore: boolean;
  counts: ViewCount[];
  labels: ListLabel[];
}

/** The "query" argument of list. */
export interface ListQuery {
  accountId?: string | null;
  folder: string;
  filter?: string | null;
  label?: string | null;
  limit?: number | null;
  offset?: number | null;
}

/** The "view" argument of setView. */
export interface ViewState {
  focused: boolean;
  accountId?: string | null;
  folder: string;
}

/** The "change" argument of setFlags; an empty change changes nothing. */
export interface FlagChange {
  unread?: boolean | null;
  starred?: boolean | null;
  folder?: string | null;
  conversation?: boolean;
}

// ---- message view ---------------------------------------------------------------------------------

/** A sentence of translation keys: see renderSentence. */
export interface SafetySentence {
  key: string;
  args: Record<string, string>;
  phrases: Record<string, string>;
}

export interface FileSafetyNote {
  flagged: boolean;
  finding:
    "double_extension" | "runnable" | "archive_runnable" | "archive_locked" | "type_mismatch" | "macro_document" | null;
  label: SafetySentence | null;
  sentences: SafetySentence[];
  note: SafetySentence | null;
}

export interface PartCheckView {
  state: "flagged" | "links" | "partial" | "unchecked";
  flagged: boolean;
  reason: string | null;
  linkCount: number;
  hosts: string[];
  ipHost: string | null;
  fullPageLink: boolean;
  pictureWithLink: boolean;
  activeContent: string[];
  pages: number;
  pagesRead: number;
}

export interface AttachmentSafetyView {
  id: string;
  filename: string;
  contentType: string;
  sizeBytes: number;
  cached: boolean;
  safety?: PartCheckView;
  file?: FileSafetyNote;
}

export interface SenderCheckView {
  summary: string;
  ok: boolean;
  failChip: string | null;
  note: string;
}

export interface LinkWarning {
  href: string;
  key: string;
  shown: string;
  target: string;
  capped: boolean;
}

export interface LinkSafetyView {
  level: string;
  links: LinkWarning[];
  moreLinks: number;
}

export interface MessageViewItem {
  id: string;
  outgoing: boolean;
  from: string;
  fromName: string;
  to: string;
  cc: string[];
  subject: string;
  occurredAt: number;
  status: string | null;
  avatarColor: string | null;
  html: string | null;
  text: string | null;
  blockedImages: number;
  imagesAllowed: boolean;
  attachments: AttachmentSafetyView[];
  auth: SenderCheckView | null;
  safety?: LinkSafetyView;
  bodyExpired: boolean;
  loaded: boolean;
}

export interface MessageView {
  row: MessageSummary;
  subject: string;
  items: MessageViewItem[];
  replyFrom: FromOption | null;
  bounced: boolean;
}

// ---- drafts and the outbox ------------------------------------------------------------------------

export type DraftMode = "new" | "reply" | "replyAll" | "forward" | "resend";

export interface DraftAttachment {
  id: string | null;
  filename: string;
  contentType: string;
  sizeBytes: number;
  localPath: string | null;
  uploadedAt: number | null;
  /** "uploading", "ready", "failed", "file:" + file id, "forward:" + message id + ":" + part id. */
  state: string;
  error: string | null;
  sourceFileId?: string;
}

export interface Draft {
  id: string;
  accountId: string;
  fromAliasId: string | null;
  fromAddress: string | null;
  to: string[];
  cc: string[];
  bcc: string[];
  subject: string;
  body: string;
  html: string | null;
  replyToId: string | null;
  serverDraftId: string | null;
  attachments: DraftAttachment[];
  /** One of DraftMode, or "draft" for a conflict copy or a continued service draft. */
  mode: string | null;
  templateId: string | null;
  templateName: string | null;
  variables: Record<string, string>;
  updatedAt: number;
  sync: "saving" | "device" | "synced" | null;
}

/** A draft as saveDraft reads it: id and accountId required, every other key may be left out. */
export type DraftInput = Pick<Draft, "id" | "accountId"> &
  Partial<Omit<Draft, "id" | "accountId" | "attachments">> & {
    attachments?: (Pick<DraftAttachment, "filename" | "contentType" | "sizeBytes" | "state"> &
      Partial<DraftAttachment>)[];
  };

export type OutboxState = "queued" | "sending" | "sent" | "refused";

export interface OutboxItem {
  id: string;
  accountId: string;
  draftId: string;
  to: string;
  subject: string;
  state: OutboxState;
  attempts: number;
  sendAfter: number;
  sendAt: number | null;
  errorCode: string | null;
  errorMessage: string | null;
  errorFields: string[];
}

// ---- templates and recurring sends ----------------------------------------------------------------

export interface TemplateListItem {
  id: string;
  publicId: string;
  name: string;
  updatedAt: number | null;
  madeBy: string | null;
}

export interface TemplateView {
  id: string;
  publicId: string;
  name: string;
  subject: string;
  sourceHtml: string;
  required: string[];
  optional: string[];
}

export interface TemplatePreview {
  html: string;
  subject: string;
  missing: string[];
}

export interface SignaturePreview {
  name: string;
  html: string;
}

export interface RecurringSender {
  mailboxId: string;
  address: string;
  displayName: string;
}

export interface RecurringTemplate {
  id: string;
  name: string;
  subject: string;
  available: boolean;
}

export interface RecurringRecipient {
  email: string;
  name: string | null;
  contactId: string | null;
}

export interface RecurrenceRule {
  frequency: string;
  weekday: number | null;
  time: string;
  timezone: string;
  startsOn: string;
  businessDaysOnly: boolean;
}

export interface RecurringEnd {
  kind: string;
  afterCount: number | null;
  onDate: string | null;
}

export interface RecurringSend {
  id: string;
  name: string;
  status: string;
  pausedReason: string | null;
  sender: RecurringSender;
  template: RecurringTemplate;
  subject: string | null;
  variables: JsonObject;
  recipients: RecurringRecipient[];
  rule: RecurrenceRule;
  end: RecurringEnd;
  summary: string | null;
  nextRunAt: string | null;
  upcoming: string[];
  runCount: number;
  lastRunAt: string | null;
  lastRunStatus: string | null;
  createdVia: string;
  createdAt: string;
  updatedAt: string;
}

export interface RecurringRunResult {
  email: string;
  status: string;
  messageId?: string;
  error?: string;
}

export interface RecurringRun {
  id: string;
  trigger: string;
  occurrenceAt: string;
  status: string;
  recipientCount: number;
  sentCount: number;
  failedCount: number;
  error: string | null;
  startedAt: string | null;
  finishedAt: string | null;
  results: RecurringRunResult[];
}

/** recurringGet: the send's members and its runs in one flat object. */
export interface RecurringSendDetail extends RecurringSend {
  runs: RecurringRun[];
}

export interface RecurrencePreview {
  problem: string | null;
  summary: string | null;
  upcoming: string[];
}

export interface RecurringDeleted {
  deleted: boolean;
}

export interface RecurringRunStarted {
  runId: string;
}

/** The "input" of recurringCreate, passed to the service as it is. */
export interface RecurringInput {
  name: string;
  templateId: string;
  subject: string | null;
  variables: Record<string, string>;
  recipients: { email: string; name: string | null; contactId: string | null }[];
  frequency: string;
  weekday: number | null;
  time: string;
  timezone: string;
  startsOn: string;
  businessDaysOnly: boolean;
  endKind: string;
  endAfterCount: number | null;
  endOn: string | null;
  status: "active" | "paused";
}

/** The "patch" of recurringUpdate: the create fields without status, or a pause or resume. */
export type RecurringPatch = Partial<Omit<RecurringInput, "status">> | { status: "paused" | "active" };

// ---- directory ------------------------------------------------------------------------------------

export interface WsAudience {
  id: string;
  name: string;
  color: string;
  count: number;
}

export interface AudienceList {
  audiences: WsAudience[];
  totalContacts: number;
}

export interface AudienceRef {
  id: string;
  name: string;
  color: string;
}

export interface ContactCompanyRef {
  id: string;
  name: string;
  domain: string;
  mono: string;
  color: string;
  category: string | null;
  city: string | null;
  logoUrl: string | null;
}

export interface WsContact {
  id: string;
  name: string;
  email: string;
  role: string | null;
  phone: string | null;
  status: string;
  audiences: AudienceRef[];
  company: ContactCompanyRef | null;
  createdAt: string | null;
}

export interface ContactPage {
  items: WsContact[];
  total: number;
  page: number;
  totalPages: number;
  totalAll: number;
}

/** The "query" argument of contacts. */
export interface ContactsQuery {
  audienceId?: string | null;
  q?: string | null;
  page?: number | null;
  pageSize?: number | null;
}

export interface WsCompany {
  id: string;
  name: string;
  domain: string;
  mono: string;
  color: string;
  logo: { url: string } | null;
  status: string;
  category: string | null;
  city: string | null;
  country: string | null;
  what: string | null;
  teamSize: string | null;
  founded: string | null;
  contactEmail: string | null;
  contactPhone: string | null;
  peopleCount: number;
}

export interface CompanyList {
  items: WsCompany[];
  total: number;
}

export interface CompanyPerson {
  id: string;
  name: string;
  email: string;
  role: string | null;
  phone: string | null;
  status: string;
}

export interface CompanyDetail extends WsCompany {
  people: CompanyPerson[];
}

export type WorkspaceMethod = "GET" | "POST" | "PUT" | "PATCH" | "DELETE";

/** The "request" argument of workspaceRequest; body is base64. */
export interface WorkspaceRequest {
  method: WorkspaceMethod;
  path: string;
  contentType?: string | null;
  accept?: string | null;
  idempotencyKey?: string | null;
  body?: string | null;
}

export interface WorkspaceAnswer {
  status: number;
  contentType: string | null;
  contentDisposition: string | null;
  retryAfter: string | null;
  /** base64 of the answer's bytes. */
  body: string;
}

export interface ContactsAccount {
  email: string;
}

// ---- files, settings, diagnostics -----------------------------------------------------------------

export type FileKind = "all" | "image" | "pdf" | "document" | "spreadsheet" | "video" | "audio" | "text" | "other";

export interface FileArchive {
  listed: boolean;
  entries: number;
  runnable: string | null;
  runnableKind: string | null;
  encrypted: boolean;
}

export interface FileSafety {
  kind: string;
  examined: boolean;
  reason: string | null;
  detected: string | null;
  extension: string | null;
  runnable: string | null;
  doubleExtension: boolean;
  nameTrick: boolean;
  typeMismatch: boolean;
  archive: FileArchive | null;
}

export interface FileRow {
  id: string;
  filename: string;
  contentType: string;
  sizeBytes: number;
  kind: string;
  direction: string;
  counterpart: { address: string; name: string | null };
  occurredAt: string;
  message: { id: string; subject: string; folder: string; mailboxId: string | null };
  fileSafety?: FileSafety;
  file?: FileSafetyNote;
}

export interface FilesPage {
  data: FileRow[];
  page: { cursor: string | null; hasMore: boolean };
  attachable: boolean;
}

/** The options filesList sends beside accountId. */
export interface FilesListOptions {
  kind?: FileKind;
  q?: string | null;
  cursor?: string | null;
  limit?: number | null;
}

export interface SheetTable {
  name: string;
  rows: string[][];
  truncated: boolean;
}

export interface TablePreview {
  sheets: SheetTable[];
  moreSheets: boolean;
}

/** One element of attachFromFiles' "files". */
export interface PickedFile {
  id: string;
  filename: string;
  contentType?: string;
  sizeBytes: number;
}

/** Setting keys the page writes; settings() answers every stored key. */
export type SettingKey =
  | "theme"
  | "density"
  | "remote_images"
  | "undo_send"
  | "notifications"
  | "keep_in_tray"
  | "update_channel"
  | "share_diagnostics"
  | "onboarded";

export type Settings = Partial<Record<SettingKey, string>> & Record<string, string>;

export interface DiagnosticsInfo {
  shareDiagnostics: boolean;
  reportingAvailable: boolean;
  appVersion: string;
  engineVersion: string;
  crashReports: number;
  pendingReports: number;
}

export interface SavedLogs {
  path: string;
  bytes: number;
}

// ---- errors ---------------------------------------------------------------------------------------

export type ErrorKind = "Network" | "Auth" | "RateLimited" | "Validation" | "Refused" | "Server";

/** What a failed engine call (and most shell commands) rejects with. */
export interface ErrorEnvelope {
  kind: ErrorKind;
  code: string;
  message: string;
  fields: string[];
  detail: JsonValue;
  retryAfterMs: number | null;
}

// ---- engine methods -------------------------------------------------------------------------------

/**
 * The engine members of MailClient: each sends the engine method of its name through `mail`, with
 * its parameters under the argument names of ENGINE_MEMBERS (client.ts). A parameter left out is
 * sent as absent; `null` is sent where the engine reads null as "none".
 */
export interface EngineMembers {
  accounts(): Promise<AccountView[]>;
  signIn(address: string, password: string, askPassword?: boolean | null): Promise<AccountView>;
  signInAny(
    email: string,
    password: string,
    askPassword?: boolean | null,
    code?: string | null,
  ): Promise<AccountView[]>;
  signInWorkspace(
    email: string,
    password?: string | null,
    askPassword?: boolean | null,
    code?: string | null,
  ): Promise<AccountView[]>;
  googleStart(): Promise<string>;
  appleStart(): Promise<string>;
  googleFinish(askPassword?: boolean | null): Promise<AccountView[]>;
  googleCancel(): Promise<null>;
  googleWake(): Promise<null>;
  unlock(accountId: string, password: string): Promise<AccountView>;
  signOut(accountId: string): Promise<null>;
  deleteAddress(accountId: string, confirm: string): Promise<null>;
  unsentFor(accountId: string): Promise<string[]>;
  setAskPassword(accountId: string, ask: boolean): Promise<null>;
  setNotify(accountId: string, on: boolean): Promise<null>;
  devices(accountId: string): Promise<DeviceView[]>;
  revokeDevice(accountId: string, deviceId: string): Promise<null>;
  fromOptions(): Promise<FromOption[]>;
  addressSettings(accountId: string): Promise<AddressSettingsView>;
  createAlias(accountId: string, localPart: string): Promise<AddressSettingsView>;
  removeAlias(accountId: string, aliasId: string): Promise<AddressSettingsView>;
  list(query: ListQuery): Promise<MessageListPage>;
  openMessage(id: string): Promise<MessageView>;
  refresh(accountId?: string | null, folder?: string | null): Promise<null>;
  loadOlder(accountId: string | null, folder: string): Promise<boolean>;
  setView(view: ViewState): Promise<null>;
  search(text: string, accountId?: string | null, folder?: string | null): Promise<MessageSummary[]>;
  searchRemote(text: string, accountId?: string | null, folder?: string | null): Promise<MessageSummary[]>;
  setFlags(ids: string[], change: FlagChange): Promise<null>;
  snooze(ids: string[], until?: number | null): Promise<null>;
  deleteForever(id: string, conversation?: boolean | null): Promise<null>;
  emptyTrash(accountId: string): Promise<number>;
  allowImages(id: string, alwaysForSender?: boolean | null): Promise<null>;
  allowedSenders(): Promise<string[]>;
  removeAllowedSender(sender: string): Promise<null>;
  draft(id: string): Promise<Draft>;
  newDraft(accountId?: string | null, mode?: DraftMode | null, sourceId?: string | null): Promise<Draft>;
  saveDraft(draft: DraftInput): Promise<Draft>;
  deleteDraft(id: string): Promise<null>;
  continueDraft(id: string): Promise<Draft>;
  attach(draftId: string, path: string): Promise<Draft>;
  removeAttachment(draftId: string, index: number): Promise<Draft>;
  send(draftId: string, undoMs?: number | null, sendAt?: number | null): Promise<OutboxItem>;
  cancelScheduled(messageId: string): Promise<MessageSummary>;
  cancelSend(outboxId: string): Promise<boolean>;
  retrySend(outboxId: string): Promise<null>;
  outbox(): Promise<OutboxItem[]>;
  settings(): Promise<Settings>;
  setSetting(key: SettingKey, value: string): Promise<null>;
  validateRecipients(to: string[], cc?: string[] | null, bcc?: string[] | null): Promise<string[]>;
  inboxes(accountId: string): Promise<InboxList>;
  createInbox(accountId: string, inbox: NewInbox): Promise<CreatedInbox>;
  templates(accountId: string): Promise<TemplateListItem[]>;
  template(accountId: string, id: string): Promise<TemplateView>;
  templatePreview(
    accountId: string,
    id: string,
    variables?: Record<string, string> | null,
    subject?: string | null,
  ): Promise<TemplatePreview>;
  signaturePreview(accountId: string, address: string): Promise<SignaturePreview | null>;
  setDraftTemplate(draftId: string, templateId: string | null): Promise<Draft>;
  contactsAccount(accountId?: string | null): Promise<ContactsAccount | null>;
  contactAudiences(accountId?: string | null): Promise<AudienceList>;
  contacts(accountId: string | null, query?: ContactsQuery | null): Promise<ContactPage>;
  companies(accountId: string | null, q?: string | null): Promise<CompanyList>;
  company(accountId: string | null, id: string): Promise<CompanyDetail>;
  recurringList(accountId: string): Promise<RecurringSend[]>;
  recurringGet(accountId: string, id: string): Promise<RecurringSendDetail>;
  recurringPreview(accountId: string, rule: JsonObject): Promise<RecurrencePreview>;
  recurringCreate(accountId: string, input: RecurringInput): Promise<RecurringSend>;
  recurringUpdate(accountId: string, id: string, patch: RecurringPatch): Promise<RecurringSend>;
  recurringDelete(accountId: string, id: string): Promise<RecurringDeleted>;
  recurringSkip(accountId: string, id: string): Promise<RecurringSend>;
  recurringRun(accountId: string, id: string): Promise<RecurringRunStarted>;
  filesTable(accountId: string, partId: string, filename?: string | null): Promise<TablePreview>;
  filesAttachable(accountId: string): Promise<{ attachable: boolean }>;
  attachFromFiles(draftId: string, files: PickedFile[]): Promise<Draft>;
  workspaceRequest(accountId: string | null, request: WorkspaceRequest): Promise<WorkspaceAnswer>;
  diagnostics(): Promise<DiagnosticsInfo>;
  saveLogs(path?: string | null): Promise<SavedLogs>;
  reportError(source: string | null, message: string, stack?: string | null): Promise<null>;
  /** The options' keys are sent beside accountId. */
  filesList(accountId: string, options?: FilesListOptions): Promise<FilesPage>;
}

export type EngineMember = keyof EngineMembers;
export type EngineResult<M extends EngineMember> = Awaited<ReturnType<EngineMembers[M]>>;

/** The shell members of MailClient, each one shell command. */
export interface ShellMembers {
  openAttachment(messageId: string, partId: string): Promise<null>;
  revealAttachment(messageId: string, partId: string): Promise<null>;
  attachmentBytes(messageId: string, partId: string): Promise<Uint8Array>;
  saveAttachment(messageId: string, partId: string): Promise<boolean>;
  /** Writes bytes to a path the user picked in the save dialog. */
  saveBytes(dest: string, data: Uint8Array): Promise<null>;
  setKeepInTray(on: boolean): Promise<null>;
  /** Resolves with a text shown as a success line; rejects with a plain text. */
  makeDefaultMailApp(): Promise<string>;
}

export type MailClient = EngineMembers & ShellMembers;

// ---- shell commands -------------------------------------------------------------------------------

export interface AttachmentRef {
  messageId: string;
  partId: string;
}

export interface FileRef {
  accountId: string;
  partId: string;
  filename: string | null;
}

/** A raw-byte answer: the bytes wait under a single-use token on the page's own origin. */
export interface BytesToken {
  bytesToken: string;
}

export interface UpdateStatus {
  support: { mode: "inApp" | "packageManager" | "store" | "off"; install: string };
  currentVersion: string;
  state:
    | { state: "idle" }
    | { state: "checking" }
    | { state: "upToDate"; checkedAt: number }
    | { state: "downloading"; version: string; received: number; total: number | null }
    | { state: "ready"; version: string; notes: string | null }
    | { state: "refused"; version: string }
    | { state: "failed"; message: string };
}

export interface NotificationStatus {
  state: string;
  banners: boolean;
  sound: boolean;
  error: string | null;
}

export type PollenroomStatus =
  | { state: "starting" }
  | { state: "open" }
  | { state: "error"; title: string; body: string; link?: { label: string; url: string }; log?: string };

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

type None = Record<string, never>;

/** Each shell command: its argument object and what it resolves with. */
export interface ShellCommands {
  mail: { args: { method: EngineMember; args: Record<string, unknown> }; result: unknown };
  save_attachment: { args: AttachmentRef; result: boolean };
  open_attachment: { args: AttachmentRef; result: null };
  reveal_attachment: { args: AttachmentRef; result: null };
  attachment_bytes: { args: AttachmentRef; result: BytesToken };
  save_file: { args: FileRef; result: boolean };
  open_file: { args: FileRef; result: null };
  reveal_file: { args: FileRef; result: null };
  file_bytes: { args: FileRef; result: BytesToken };
  save_bytes: { args: { dest: string; data: string }; result: null };
  set_keep_in_tray: { args: { on: boolean }; result: null };
  api_origin: { args: None; result: string };
  make_default_mail_app: { args: None; result: string };
  notification_status: { args: None; result: NotificationStatus };
  notification_test: { args: None; result: NotificationStatus };
  update_status: { args: None; result: UpdateStatus };
  update_check: { args: None; result: UpdateStatus };
  update_restart: { args: None; result: null };
  pollenroom_start: { args: None; result: null };
  pollenroom_go: { args: { page: string }; result: null };
  pollenroom_place: { args: { rect: Rect | null }; result: null };
  pollenroom_theme: { args: { dark: boolean }; result: null };
  pollenroom_status: { args: None; result: PollenroomStatus | null };
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

type WindowLabel = { label: "main" };

/** Each framework command: its argument object and what it resolves with. */
export interface FrameworkCommands {
  "plugin:dialog|message": {
    args: { message: string; title: string | null; kind: "warning"; buttons: "YesNo" };
    result: boolean;
  };
  "plugin:dialog|open": {
    args: { multiple: boolean; directory: false; filters: DialogFilter[] };
    result: string[] | string | null;
  };
  "plugin:dialog|save": { args: { defaultPath: string | null }; result: string | null };
  "plugin:opener|open_url": { args: { url: string }; result: null };
  "plugin:opener|reveal_item_in_dir": { args: { path: string }; result: null };
  "plugin:autostart|is_enabled": { args: None; result: boolean };
  "plugin:autostart|enable": { args: None; result: null };
  "plugin:autostart|disable": { args: None; result: null };
  "plugin:window|minimize": { args: WindowLabel; result: null };
  "plugin:window|toggle_maximize": { args: WindowLabel; result: null };
  "plugin:window|close": { args: WindowLabel; result: null };
  "plugin:window|start_dragging": { args: WindowLabel; result: null };
}

export type Commands = ShellCommands & FrameworkCommands;
export type CommandName = keyof Commands;
export type CommandArgs<C extends CommandName> = Commands[C]["args"];
export type CommandResult<C extends CommandName> = Commands[C]["result"];

// The name tables (names.ts) and these maps list the same commands and events: the build fails
// when one of them gains a name the other lacks.
type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
type Holds<T extends true> = T;
export type CommandTablesAgree = Holds<Same<ShellCommandName, keyof ShellCommands>> &
  Holds<Same<FrameworkCommandName, keyof FrameworkCommands>>;

// ---- events ---------------------------------------------------------------------------------------

export interface NewMailItem {
  id: string;
  accountId: string;
  accountAddress: string;
  fromName: string;
  subject: string;
}

/** What the engine's event bus sends, as "core-event", by its "type". */
export type EngineEvent =
  | { type: "messagesChanged"; accountId: string | null }
  | { type: "accountsChanged" }
  | { type: "outboxChanged"; item: OutboxItem | null }
  | { type: "syncStatus"; accountId: string; ok: boolean; offline: boolean; at: number }
  | { type: "newMail"; items: NewMailItem[] }
  | { type: "notice"; code: string; message: string }
  | { type: "draftReplaced"; draftId: string }
  | { type: "sent"; accountId: string; to: string; from: string; messageId: string; scheduledAt: number | null };

export type EngineEventType = EngineEvent["type"];
export type EngineEventOf<T extends EngineEventType> = Extract<EngineEvent, { type: T }>;

/** Each shell event's payload. */
export interface ShellEvents {
  "core-event": EngineEvent;
  "update-state": UpdateStatus;
  "notification-open": { messageId: string | null };
  "open-url": string;
  menu: string;
  pollenroom: PollenroomStatus;
  "focus-changed": boolean;
}

export type EventTablesAgree = Holds<Same<EventName, keyof ShellEvents>>;

/** Every event the page hears, by name: one union with the payload that name carries. */
export type PageEvent = { [N in keyof ShellEvents]: { name: N; payload: ShellEvents[N] } }[keyof ShellEvents];
