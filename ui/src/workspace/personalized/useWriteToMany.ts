// Write to many's form: what the person has written or chosen (a reducer, so each step is a plain
// function of the last), and what follows from it together with the recipients, the mailboxes and
// the workspace: each recipient's state, the From address and what blocks a send. The dialog
// renders this; the tests drive the reducer and the view without rendering.
import { useQuery } from "@tanstack/react-query";
import { messageOf } from "../companies/api";
import type { WriteSelection } from "../composeTypes";
import { permissionGate } from "../permissions";
import { useQueryWhile, workspaceQueries } from "../queries";
import type { WorkspaceUser } from "../wsMe";
import type { Mailbox, ManySent, Recipient, WorkspaceInfo } from "./api";
import {
  EDITOR_FIELDS,
  fillMerge,
  OPENING_FIELD,
  TEMPLATE_FIELDS,
  TEMPLATE_SAMPLES,
  usesField,
  type MergeValues,
} from "./merge";
import { useComposerForm, useSendingSetup } from "./parts";
import {
  chooseFrom,
  firstBlock,
  MANY_BLOCKERS,
  MANY_SUBJECT,
  manyBody,
  missingFor,
  recipientState,
  recipientValues,
  senders as sendersOf,
  signature,
  textBlock,
  type RecipientState,
} from "./rules";

export type Mode = "write" | "template";
export type LineSource = "ai" | "you";

export interface Template {
  id: string;
  subject: string;
  html: string;
}

export interface SavedNote {
  text: string;
  id: string | null;
  failed: boolean;
}

export interface WriteToManyState {
  mode: Mode;
  /** Null: the default subject and body. */
  subject: string | null;
  body: string | null;
  template: Template | null;
  templateState: "idle" | "loading" | "failed";
  /** Null: the template's own subject. */
  templateSubject: string | null;
  chosenFrom: string | null;
  /** Null: the first person who can be sent to. */
  previewAt: number | null;
  leftOut: ReadonlySet<string>;
  lines: Readonly<Record<string, { line: string; by: LineSource }>>;
  /** How many times each person's suggested opening line was passed over. */
  cycle: Readonly<Record<string, number>>;
  confirming: boolean;
  result: ManySent | null;
  sendError: string | null;
  saved: SavedNote | null;
}

export const initialWriteToMany: WriteToManyState = {
  mode: "write",
  subject: null,
  body: null,
  template: null,
  templateState: "idle",
  templateSubject: null,
  chosenFrom: null,
  previewAt: null,
  leftOut: new Set(),
  lines: {},
  cycle: {},
  confirming: false,
  result: null,
  sendError: null,
  saved: null,
};

/** What changes the e-mail or who gets it; each one drops a confirmation, an answer and a note. */
type Edit =
  | { type: "mode"; mode: Mode }
  | { type: "subject"; text: string }
  | { type: "body"; text: string }
  | { type: "from"; address: string }
  | { type: "pickTemplate"; id: string }
  | { type: "line"; id: string; line: string }
  | { type: "anotherLine"; id: string }
  | { type: "toggleLeftOut"; id: string }
  | { type: "drafted"; subject: string; body: string }
  | { type: "writeLines" };

export type WriteToManyAction =
  | Edit
  | { type: "templateLoaded"; template: Template }
  | { type: "templateFailed" }
  | { type: "aiLine"; id: string; line: string }
  | { type: "preview"; at: number }
  | { type: "confirm" }
  | { type: "cancelConfirm" }
  | { type: "sending" }
  | { type: "sent"; result: ManySent }
  | { type: "sendFailed"; error: string }
  | { type: "saved"; note: SavedNote };

const EDITS: ReadonlySet<WriteToManyAction["type"]> = new Set<Edit["type"]>([
  "mode",
  "subject",
  "body",
  "from",
  "pickTemplate",
  "line",
  "anotherLine",
  "toggleLeftOut",
  "drafted",
  "writeLines",
]);

export const isEdit = (action: WriteToManyAction): action is Edit => EDITS.has(action.type);

function edit(state: WriteToManyState, action: Edit): WriteToManyState {
  switch (action.type) {
    case "mode":
      return { ...state, mode: action.mode };
    case "subject":
      return state.mode === "template"
        ? { ...state, templateSubject: action.text }
        : { ...state, subject: action.text };
    case "body":
      return { ...state, body: action.text };
    case "from":
      return { ...state, chosenFrom: action.address };
    case "pickTemplate":
      return action.id === ""
        ? { ...state, templateSubject: null, template: null }
        : { ...state, templateSubject: null, templateState: "loading" };
    case "line":
      return { ...state, lines: { ...state.lines, [action.id]: { line: action.line, by: "you" } } };
    case "anotherLine": {
      const lines = { ...state.lines };
      delete lines[action.id];
      return { ...state, lines, cycle: { ...state.cycle, [action.id]: (state.cycle[action.id] ?? 0) + 1 } };
    }
    case "toggleLeftOut": {
      const leftOut = new Set(state.leftOut);
      if (leftOut.has(action.id)) leftOut.delete(action.id);
      else leftOut.add(action.id);
      return { ...state, leftOut };
    }
    case "drafted":
      return { ...state, mode: "write", subject: action.subject, body: action.body };
    case "writeLines":
      return state;
  }
}

export function writeToManyReducer(state: WriteToManyState, action: WriteToManyAction): WriteToManyState {
  if (isEdit(action)) {
    return { ...edit(state, action), confirming: false, result: null, sendError: null, saved: null };
  }
  switch (action.type) {
    case "templateLoaded":
      return { ...state, template: action.template, templateState: "idle" };
    case "templateFailed":
      return { ...state, template: null, templateState: "failed" };
    case "aiLine":
      return { ...state, lines: { ...state.lines, [action.id]: { line: action.line, by: "ai" } } };
    case "preview":
      return { ...state, previewAt: action.at };
    case "confirm":
      return { ...state, confirming: true };
    case "cancelConfirm":
      return { ...state, confirming: false };
    case "sending":
      return { ...state, sendError: null };
    case "sent":
      return { ...state, result: action.result, confirming: false };
    case "sendFailed":
      return { ...state, sendError: action.error };
    case "saved":
      return { ...state, saved: action.note };
  }
}

/** What the form reads besides its own state. */
export interface WriteToManyFacts {
  user: WorkspaceUser | null;
  /** Null while they load. */
  recipients: Recipient[] | null;
  mailboxes: Mailbox[] | null;
  workspace: WorkspaceInfo | null;
  writingLines: boolean;
}

export interface RecipientRow {
  r: Recipient;
  values: MergeValues;
  missing: string[];
  state: RecipientState;
}

/** The opening line a recipient gets: their own, else the next suggestion, else the profile's. */
export function lineFor(state: WriteToManyState, r: Recipient): string | null {
  const own = state.lines[r.contactId];
  if (own) return own.line;
  const candidates = r.openingLines ?? [];
  if (candidates.length > 0) return candidates[(state.cycle[r.contactId] ?? 0) % candidates.length];
  return r.values[OPENING_FIELD] ?? null;
}

/** Everything the dialog shows that follows from the state and the facts. */
export function writeToManyView(state: WriteToManyState, facts: WriteToManyFacts) {
  const { user, recipients, mailboxes, workspace } = facts;
  const isTemplate = state.mode === "template";
  const sig = signature(user?.name, workspace?.name);
  const writeSubject = state.subject ?? MANY_SUBJECT;
  const writeBody = state.body ?? manyBody(sig);
  const shownTemplateSubject = state.templateSubject ?? state.template?.subject ?? "";
  const texts = isTemplate
    ? state.template
      ? [shownTemplateSubject, state.template.html]
      : []
    : [writeSubject, writeBody];
  const known = isTemplate ? TEMPLATE_FIELDS : EDITOR_FIELDS;
  const unknown = fillMerge(texts, {}, known).unknown;
  const usesOpening = usesField(texts, OPENING_FIELD);
  const rows: RecipientRow[] = (recipients ?? []).map((r) => {
    const values: MergeValues = { ...recipientValues(r, lineFor(state, r)), ...(isTemplate ? TEMPLATE_SAMPLES : {}) };
    const missing = missingFor(texts, values, isTemplate);
    return { r, values, missing, state: recipientState(r, state.leftOut.has(r.contactId), missing) };
  });
  const ready = rows.filter((x) => x.state.kind === "ready");
  const count = (kind: RecipientState["kind"]) => rows.filter((x) => x.state.kind === kind).length;
  const previewAt =
    state.previewAt ??
    Math.max(
      0,
      (recipients ?? []).findIndex((r) => r.sendable),
    );
  const senderList = mailboxes === null ? null : sendersOf(mailboxes);
  const from = senderList === null ? null : chooseFrom(senderList, state.chosenFrom, user?.email);
  const noPostal = workspace !== null && !(workspace.postalAddress ?? "").trim();
  const sendGate = permissionGate(user?.role, "send:email", "send email");
  const blocked = firstBlock(MANY_BLOCKERS, {
    sendGate,
    recipientsLoaded: recipients !== null,
    senders: senderList,
    postalAddress: !noPostal,
    template: isTemplate,
    templateChosen: state.template !== null,
    subject: writeSubject,
    body: writeBody,
    unknown,
    ready: ready.length,
    writingLines: facts.writingLines,
    from,
  });
  const saveBlocked = isTemplate
    ? "Switch to Write to save your own text as a template."
    : (permissionGate(user?.role, "manage:templates", "save a template") ??
      textBlock(writeSubject, writeBody, unknown));
  return {
    isTemplate,
    writeSubject,
    writeBody,
    shownTemplateSubject,
    known,
    unknown,
    usesOpening,
    rows,
    ready,
    count,
    previewAt,
    senderList,
    from,
    noPostal,
    blocked,
    saveBlocked,
  };
}

/**
 * The form of one Write to many dialog: its reads (who the selection reaches, the templates while
 * the template mode is open, the mailboxes and the workspace), its state and its send key.
 */
export function useWriteToMany(selection: WriteSelection, user: WorkspaceUser | null, writingLines: boolean) {
  const recipientsRead = useQuery(workspaceQueries.recipients(selection));
  const recipients = recipientsRead.data ?? null;
  const recipientsError = recipientsRead.isError
    ? messageOf(recipientsRead.error, "Could not read who this goes to.")
    : null;
  const { mailboxes, workspace } = useSendingSetup();
  const { state, dispatch, sendKey } = useComposerForm(writeToManyReducer, initialWriteToMany, isEdit);
  // Asked the first time the template mode opens; leaving it cancels a read in flight.
  const templates = useQueryWhile(workspaceQueries.templates(), state.mode === "template").data ?? null;
  const view = writeToManyView(state, { user, recipients, mailboxes, workspace, writingLines });
  return { state, dispatch, view, recipients, recipientsError, templates, mailboxes, workspace, sendKey };
}
