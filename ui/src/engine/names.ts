// The names the page shares with the shell and between its own modules: shell events, command
// names, query-key prefixes and the timings that code and style sheet both depend on. Everything
// that spells one of these names takes it from here.

/** Shell events the page hears (payloads in contract.ts). */
export const EVENT = {
  coreEvent: "core-event",
  updateState: "update-state",
  notificationOpen: "notification-open",
  openUrl: "open-url",
  menu: "menu",
  pollenroom: "pollenroom",
  focusChanged: "focus-changed",
} as const;
export type EventName = (typeof EVENT)[keyof typeof EVENT];

/** Events raised on the window by the page itself. */
export const WINDOW_EVENT = {
  mailto: "kw-mailto",
  workspaceChanged: "kw:workspace-changed",
} as const;

/** The shell's own commands (arguments and answers in contract.ts). */
export const COMMAND = {
  mail: "mail",
  saveAttachment: "save_attachment",
  openAttachment: "open_attachment",
  revealAttachment: "reveal_attachment",
  attachmentBytes: "attachment_bytes",
  saveFile: "save_file",
  openFile: "open_file",
  revealFile: "reveal_file",
  fileBytes: "file_bytes",
  saveBytes: "save_bytes",
  setKeepInTray: "set_keep_in_tray",
  apiOrigin: "api_origin",
  makeDefaultMailApp: "make_default_mail_app",
  notificationStatus: "notification_status",
  notificationTest: "notification_test",
  updateStatus: "update_status",
  updateCheck: "update_check",
  updateRestart: "update_restart",
  pollenroomStart: "pollenroom_start",
  pollenroomGo: "pollenroom_go",
  pollenroomPlace: "pollenroom_place",
  pollenroomTheme: "pollenroom_theme",
  pollenroomStatus: "pollenroom_status",
} as const;
export type ShellCommandName = (typeof COMMAND)[keyof typeof COMMAND];

/** Framework command names the page sends; the shell checks each against its grant table. */
export const FRAMEWORK_COMMAND = {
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
export type FrameworkCommandName = (typeof FRAMEWORK_COMMAND)[keyof typeof FRAMEWORK_COMMAND];

/** The one window the page lives in. */
export const MAIN_WINDOW = "main";

/** First elements of the query keys shared across screens; invalidating one refreshes every key under it. */
export const QUERY = {
  accounts: "accounts",
  settings: "settings",
  outbox: "outbox",
  list: "list",
  search: "search",
  message: "message",
  contactsAccount: "contactsAccount",
  fromOptions: "fromOptions",
  update: "update",
  diagnostics: "diagnostics",
  allowedSenders: "allowedSenders",
  devices: "devices",
  aliases: "aliases",
  inboxes: "inboxes",
  workspaceName: "workspaceName",
} as const;
export type QueryPrefix = (typeof QUERY)[keyof typeof QUERY];

/** Timings in milliseconds. The slide time also drives the style sheet's animations (`--kw-slide`). */
export const TIMING = {
  slideMs: 260,
  tooltipOpenMs: 250,
  tooltipCloseMs: 160,
  outboxRefetchMs: 15000,
  workspaceNameStaleMs: 600000,
} as const;
