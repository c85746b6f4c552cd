import { describe, expect, it } from "vitest";
import { dayAndTime, formatSize, paragraphs, relativeTime, stateWord } from "../src/texts/format";
import { syncLine } from "../src/texts/format.mail";
import { lastUsed } from "../src/texts/format.settings";
import { TEXTS_AGENTS } from "../src/texts/tables/agents";
import { TEXTS_CALENDAR } from "../src/texts/tables/calendar";
import { TEXTS_COMPOSE } from "../src/texts/tables/compose";
import { TEXTS_CONTACTS } from "../src/texts/tables/contacts";
import { TEXTS_FILES } from "../src/texts/tables/files";
import { TEXTS_MAIL } from "../src/texts/tables/mail";
import { TEXTS_RECURRING } from "../src/texts/tables/recurring";
import { TEXTS_SETTINGS } from "../src/texts/tables/settings";
import { TEXTS_SIGNIN } from "../src/texts/tables/signin";
import { builtKeyText, lookupText, renderSentence, textsOf } from "../src/texts/translate";
import { UiTexts } from "../src/texts/uiTexts";
import "../src/texts/uiTexts.workspace";

// Every table of the page loaded, as the screens load them, and a `t` over all their keys.
const translate = textsOf(
  TEXTS_AGENTS,
  TEXTS_CALENDAR,
  TEXTS_COMPOSE,
  TEXTS_CONTACTS,
  TEXTS_FILES,
  TEXTS_MAIL,
  TEXTS_RECURRING,
  TEXTS_SETTINGS,
  TEXTS_SIGNIN,
);
type TextKey = Parameters<typeof translate>[0];
const texts = UiTexts as Readonly<Record<TextKey, string>>;

// Namespace → key count, as the screens expect them.
const NAMESPACES: Record<string, number> = {
  action: 38,
  addAddress: 5,
  agentInboxes: 3,
  aliases: 19,
  app: 1,
  appUpdate: 10,
  attachment: 7,
  calendar: 45,
  companies: 14,
  compose: 39,
  confirm: 14,
  contacts: 41,
  deleteAddress: 8,
  devices: 16,
  empty: 21,
  error: 2,
  expired: 5,
  files: 78,
  fileSafety: 44,
  filter: 4,
  flash: 10,
  folder: 9,
  later: 17,
  list: 24,
  locked: 3,
  mailboxes: 19,
  mailto: 3,
  newInbox: 28,
  notify: 2,
  onboarding: 14,
  pane: 4,
  panes: 3,
  pollenroom: 10,
  recurring: 172,
  safety: 47,
  sandbox: 123,
  sandboxes: 9,
  search: 4,
  selection: 14,
  settings: 76,
  share: 7,
  signature: 2,
  signin: 24,
  snooze: 6,
  status: 9,
  tabs: 9,
  template: 20,
  thread: 16,
  time: 3,
  update: 27,
  window: 5,
};

// Texts that carry decisions, exactly.
const QUOTED: Partial<Record<TextKey, string>> = {
  "app.name": "Kestrelwing Mail",
  "error.generic": "Something went wrong. Try again.",
  "error.openLink": "Your computer would not open this link.",
  "signin.title": "Sign in to Kestrelwing",
  "signin.subtitle":
    "One email and password for everything: your Kestrelwing account or a mailbox address. Kestrelwing works out which it is.",
  "signin.askPasswordHint": "For shared devices: the password is not kept on this device.",
  "signin.codeHint": "Enter the 6-digit code from your authenticator app.",
  "signin.googleWaiting": "Finish signing in with Google in your browser. This window updates by itself.",
  "locked.body": "The password for {address} was changed. Sign in again to see this mail.",
  "expired.bodyAccount": "Your Kestrelwing sign-in ended — enter the password for {email} to continue.",
  "onboarding.step": "{n} of {total}",
  "confirm.signOut": "Sign out of {address}? Mail and attachments for this address will be removed from this device.",
  "confirm.signOutUnsentOne": "1 message hasn't been sent yet ({subjects}). Sign out anyway?",
  "confirm.signOutUnsentMany": "{count} messages haven't been sent yet ({subjects}). Sign out anyway?",
  "confirm.signOutEverything":
    "Sign out of all {count} addresses on this device? Their mail and attachments will be removed from this device.",
  "confirm.emptyTrashOne": "Delete 1 message forever?",
  "confirm.emptyTrash": "Delete {count} messages forever?",
  "confirm.deleteForever": "Delete this message forever? This can't be undone.",
  "flash.moved": "Moved to {folder}.",
  "flash.alreadySent": "It has already gone out.",
  "flash.signedIn": "Signed in to {address}.",
  "list.offline": "Offline — showing mail on this device",
  "list.updatedMinutes": "Updated {minutes} minutes ago",
  "time.today": "Today, {time}",
  "settings.undoSendHint": "Hold every message for 10 seconds so you can take it back.",
  "settings.notifyStatus.onlyUnfocused":
    "New mail notifies while Kestrelwing Mail is in the background or its window is closed — not while you are looking at it.",
  "settings.signOutFailed": "Some addresses could not be signed out. Try again.",
  "update.ready": "Version {version} is ready. Restart Kestrelwing Mail to finish.",
  "update.refused":
    "Version {version} was refused: its signature didn’t match Kestrelwing’s, so it was not installed. You’re still on this version.",
  "update.failed": "Couldn’t reach the update server. Kestrelwing Mail tries again later.",
  "update.downloadingPct": "Downloading {version}… {pct}%",
  "newInbox.passwordHint":
    "At least 10 characters. Without one, nobody can sign in to the new inbox until a password is set.",
  "deleteAddress.type": "Type {address} to confirm",
  "devices.signedOut": "{name} is signed out. It locks the next time it checks for mail.",
  "safety.file.reason.limit": "Only the first three PDFs of a message are checked.",
  "fileSafety.note.limit": "File type not checked. Only the first 20 files of a message are checked.",
  "fileSafety.runnable.ext": "This is {what} ({ext}). {runs}",
  "empty.trash.text": "Deleted mail stays here for 30 days.",
  "onboarding.welcome.title": "Every address, one inbox",
  "onboarding.welcome.body":
    "Sign in with your Kestrelwing account and every address it holds lands in one fast, focused inbox.",
  "onboarding.anywhere.title": "On your desk and in your pocket",
  "onboarding.later.title": "Deal with it later",
  "onboarding.private.title": "Private by default",
  "onboarding.private.body":
    "Your mail is kept encrypted on this device, and a notification tells you the moment something new arrives.",
  "settings.keepRunningHint": "Closing the window keeps Kestrelwing Mail checking for mail.",
  "settings.shareDiagnosticsHint":
    "If Kestrelwing Mail crashes, send a report with what went wrong and the app version — never your mail, addresses or passwords.",
  "settings.shareDiagnosticsLocal": "This version has no crash service yet, so reports stay on this device.",
  "settings.saveLogsHint":
    "A file to attach to an email to support. Addresses, subjects and message text are replaced by placeholders.",
  "update.readyBodyPackage":
    "Downloaded and checked. Installing asks for your computer’s password, because the package is installed for everyone on it.",
  "update.channelHint":
    "Beta gets new versions first. Going back to Stable takes effect with the next Stable release newer than the version you have.",
  "update.upToDate": "You’re up to date · checked {time}",
  "aliases.full": "{domain} is at its limit. Ask your administrator to raise it before adding another alias.",
  "devices.signOutAsk":
    "Sign out {name}? It will need the password to read {address} again. Your other devices keep working, and the password stays the same.",
  "newInbox.intro":
    "A separate address with its own mail and its own sign-in. Creating it doesn’t let {creator} read its mail.",
  "newInbox.createdNotAdded": "{address} created, but it couldn’t be added to this app: {why}",
  "deleteAddress.body":
    "The address is deleted for good: nobody can sign in to it again, on any device, and mail sent to it will no longer arrive here. Mail it already received stays in your Kestrelwing workspace.",
  "confirm.signOutAllUnsentMany":
    "{count} messages haven't been sent yet from these addresses. Sign out of all anyway?",
};

// Placeholders the screens fill, per key (a text that forgets one shows the raw "{name}").
const PLACEHOLDERS: Partial<Record<TextKey, string[]>> = {
  "aliases.usage": ["domain", "max", "used"],
  "aliases.removeAsk": ["address"],
  "newInbox.usageOn": ["domain", "usage"],
  "newInbox.usage": ["max", "used"],
  "newInbox.open": ["domain"],
  "devices.lastUsedMinutes": ["count"],
  "devices.lastUsedToday": ["time"],
  "devices.lastUsedOn": ["date"],
  "list.updatedAt": ["time"],
  "list.unread": ["count"],
  "time.yesterdayAt": ["time"],
  "tabs.agentsTitle": ["keys"],
  "settings.versionLine": ["version"],
  "settings.logsSaved": ["name"],
  "settings.accountAliasMany": ["count"],
  "settings.notifyStatus.refused": ["error"],
  "update.readyTitle": ["version"],
  "update.version": ["version"],
  "update.downloading": ["version"],
  "update.downloadingPct": ["pct", "version"],
  "expired.bodyApple": ["email"],
  "fileSafety.double.real": ["ext", "runs", "what"],
  "fileSafety.runnable.plain": ["runs", "what"],
  "fileSafety.archive.contains": ["entry", "what"],
  "fileSafety.mismatch.named": ["ext", "what"],
  "fileSafety.mismatch.document": ["what"],
  "fileSafety.mismatch.macro": ["ext"],
  "contacts.from": ["email"],
  "deleteAddress.title": ["address"],
  "deleteAddress.done": ["address"],
  "later.scheduledFor": ["when"],
  "later.scheduledFlash": ["to", "when"],
  "flash.sent": ["from", "to"],
  "files.table.truncated": ["cols", "rows"],
  "recurring.flash.saved": ["name", "when"],
  "selection.partial": ["count", "reason"],
  "list.toPrefix": ["name"],
  "list.me": ["name"],
};

const placeholdersOf = (text: string) => [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort();

describe("UiTexts", () => {
  it("holds 1133 keys in the 51 namespaces, with the counts of each", () => {
    const counts: Record<string, number> = {};
    for (const key of Object.keys(UiTexts)) {
      const ns = key.slice(0, key.indexOf("."));
      counts[ns] = (counts[ns] ?? 0) + 1;
    }
    expect(counts).toEqual(NAMESPACES);
    expect(Object.keys(UiTexts)).toHaveLength(1133);
  });

  it("quotes the decision texts exactly", () => {
    for (const [key, text] of Object.entries(QUOTED)) expect([key, texts[key as TextKey]]).toEqual([key, text]);
  });

  it("gives each key the placeholders its screen fills", () => {
    for (const [key, names] of Object.entries(PLACEHOLDERS))
      expect([key, placeholdersOf(texts[key as TextKey])]).toEqual([key, names]);
  });

  it("is plain text with well-formed keys and placeholders", () => {
    for (const [key, text] of Object.entries(UiTexts)) {
      expect(key).toMatch(/^[a-zA-Z]+(\.[a-zA-Z0-9_]+)+$/);
      expect(text, key).not.toMatch(/<[a-z/]/i);
      expect(text.replace(/\{\w+\}/g, ""), key).not.toMatch(/[{}]/);
    }
  });
});

describe("translate and lookupText", () => {
  it.each<[TextKey, Record<string, unknown> | undefined, string]>([
    ["onboarding.step", { n: 2, total: 4 }, "2 of 4"],
    ["onboarding.step", { n: 2 }, "2 of {total}"],
    ["list.unread", undefined, "{count} unread"],
    [
      "confirm.signOutUnsentMany",
      { count: 3, subjects: "A, B, C", extra: "x" },
      "3 messages haven't been sent yet (A, B, C). Sign out anyway?",
    ],
    ["flash.moved", { folder: "$& {x}" }, "Moved to $& {x}."],
    ["list.unread", { count: 0 }, "0 unread"],
  ])("translate(%s, %j) is %j", (key, values, text) => expect(translate(key, values)).toBe(text));

  it("lookupText answers null for a missing key, including inherited names", () => {
    expect(lookupText("status.sent")).toBe("Sent");
    expect(lookupText("status.nope")).toBeNull();
    expect(lookupText("toString")).toBeNull();
    expect(lookupText("constructor")).toBeNull();
  });
});

describe("renderSentence", () => {
  it.each<[Parameters<typeof renderSentence>[0], string]>([
    [
      {
        key: "fileSafety.runnable.ext",
        args: { ext: ".exe" },
        phrases: { what: "fileSafety.kind.windows_program", runs: "fileSafety.runs.default" },
      },
      `This is a Windows program (.exe). ${texts["fileSafety.runs.default"]}`,
    ],
    [{ key: "no.such.key {a} {b}", args: { a: "1" } }, "no.such.key 1 {b}"],
    [
      {
        key: "fileSafety.mismatch.named",
        args: { ext: ".pdf", what: "ignored" },
        phrases: { what: "fileSafety.kind.nope" },
      },
      "This file is named like a document (.pdf) but is really fileSafety.kind.nope.",
    ],
    [
      { key: "fileSafety.runnable.plain", args: null, phrases: { what: "fileSafety.kind.script" } },
      "This is a script. {runs}",
    ],
    [
      { key: "fileSafety.archive.contains", args: { entry: "{what}" }, phrases: { what: "fileSafety.kind.script" } },
      "This archive contains {what}, which is a script.",
    ],
  ])("%j", (sentence, text) => expect(renderSentence(sentence)).toBe(text));
});

describe("built keys", () => {
  it.each<[string, string | null | undefined, string | null]>([
    ["status.", "delivered", "Delivered"],
    ["status.", "complained", "complained"],
    ["update.managed.", "flatpak", texts["update.managed.flatpak"]],
    ["update.managed.", "nix", texts["update.managed.unknown"]],
    ["safety.file.active.", "javascript", texts["safety.file.active.javascript"]],
    ["safety.file.active.", "xfa", texts["safety.file.active.other"]],
    ["safety.file.reason.", null, texts["safety.file.reason.failed"]],
    ["safety.file.reason.", "weird", texts["safety.file.reason.failed"]],
    ["recurring.weekday.", "3", "Wednesday"],
    ["recurring.weekday.", "9", ""],
    ["files.kind.", "hologram", null],
  ])("%s%s", (prefix, value, text) => expect(builtKeyText(prefix, value)).toBe(text));
});

describe("formatters (en-US, Europe/Berlin)", () => {
  // Wednesday 2026-03-18 15:30 in Berlin.
  const NOW = new Date(2026, 2, 18, 15, 30).getTime();
  const at = (y: number, mo: number, d: number, h = 9, mi = 5) => new Date(y, mo - 1, d, h, mi).getTime();

  it("run in the fixed time zone", () => expect(new Date(NOW).getTimezoneOffset()).toBe(-60));

  it.each<[string, number, string]>([
    ["today", at(2026, 3, 18, 0, 0), "12:00 AM"],
    ["today, later", at(2026, 3, 18, 14, 7), "2:07 PM"],
    ["yesterday", at(2026, 3, 17, 23, 59), "Yesterday"],
    ["six days before yesterday", at(2026, 3, 11, 0, 0), "Wed"],
    ["a week before yesterday", at(2026, 3, 10, 23, 59), "Mar 10"],
    ["this year", at(2026, 1, 2), "Jan 2"],
    ["last year", at(2025, 12, 31), "Dec 31, 2025"],
  ])("relative time: %s", (_, t, text) => expect(relativeTime(t, NOW, "en-US")).toBe(text));

  it("relative time keeps whole days across a clock change", () => {
    const afterChange = new Date(2026, 2, 30, 0, 30).getTime(); // Monday after the spring change
    expect(relativeTime(new Date(2026, 2, 29, 0, 10).getTime(), afterChange, "en-US")).toBe("Yesterday");
  });

  it.each<[number, string]>([
    [at(2026, 3, 18, 8, 0), "Today, 8:00 AM"],
    [at(2026, 3, 17, 20, 15), "Yesterday, 8:15 PM"],
    [at(2026, 3, 12, 7, 45), "Thu, Mar 12, 7:45 AM"],
    [at(2026, 3, 19, 9, 0), "Thu, Mar 19, 9:00 AM"],
  ])("day and time %#", (t, text) => expect(dayAndTime(t, NOW, "en-US")).toBe(text));

  it.each<[number | null, boolean, number, string]>([
    [NOW - 5000, true, NOW, "Offline — showing mail on this device"],
    [null, false, NOW, "Checking for mail…"],
    [NOW - 59000, false, NOW, "Updated just now"],
    [NOW - 75000, false, NOW, "Updated a minute ago"],
    [NOW - 90000, false, NOW, "Updated 2 minutes ago"],
    [NOW - 59 * 60000, false, NOW, "Updated 59 minutes ago"],
    [NOW - 60 * 60000, false, NOW, "Updated 2:30 PM"],
    [at(2026, 3, 16), false, NOW, "Updated Mon"],
  ])("sync line %#", (t, offline, now, text) => expect(syncLine(t, offline, now, "en-US")).toBe(text));

  it.each<[number, string]>([
    [NOW - 4 * 60000, "Active now"],
    [NOW - 5 * 60000, "Last used 5 minutes ago"],
    [NOW - 59 * 60000 - 59000, "Last used 59 minutes ago"],
    [at(2026, 3, 18, 9, 5), "Last used today at 9:05 AM"],
    [at(2026, 3, 17, 9, 5), "Last used yesterday"],
    [at(2026, 2, 1), "Last used Feb 1"],
  ])("last used %#", (t, text) => expect(lastUsed(t, NOW, "en-US")).toBe(text));

  it.each<[number, string]>([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [1048575, "1024 KB"],
    [1048576, "1.0 MB"],
    [1572864, "1.5 MB"],
  ])("size %d", (n, text) => expect(formatSize(n)).toBe(text));

  it.each([
    ["delivered", "Delivered"],
    ["complained", "complained"],
    ["", ""],
  ])("state word %j", (s, text) => expect(stateWord(s)).toBe(text));

  it.each<[string, string[]]>([
    ["one\r\n\r\ntwo", ["one", "two"]],
    ["  a \n b \n\n\n\n c  ", ["a \n b", "c"]],
    ["\n\n\n", []],
    ["solo", ["solo"]],
  ])("paragraphs %j", (text, parts) => expect(paragraphs(text)).toEqual(parts));
});
