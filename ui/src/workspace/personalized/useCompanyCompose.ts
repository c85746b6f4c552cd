// The single-company composer's form: who it goes to, the offer, the From address and the texts
// (a reducer: each step a plain function of the last), and what follows from them with the
// profile, the opening line shown and the workspace: the filled fields, what blocks a send and
// the warnings. The dialog renders this and writes the opening line; the tests drive the reducer
// and the view without rendering.
import type { Company, RankedOffer } from "../companies/model";
import { permissionGate } from "../permissions";
import type { WorkspaceUser } from "../wsMe";
import type { Mailbox, WorkspaceInfo } from "./api";
import { defaultPerson, EDITOR_FIELDS, fillMerge, firstName, mergeValues, PROFILE_FIELD_SET } from "./merge";
import { useComposerForm, useSendingSetup } from "./parts";
import {
  chooseFrom,
  COMPANY_BLOCKERS,
  COMPANY_SUBJECT,
  companyBody,
  firstBlock,
  POSTAL_WARNING,
  senders as sendersOf,
  signature,
  textBlock,
} from "./rules";
import type { SavedNote } from "./useWriteToMany";

export interface CompanyComposeState {
  /** Null: the company's default person. */
  chosenPerson: string | null;
  offerId: string | null;
  chosenFrom: string | null;
  /** Null: the default subject and body. */
  subject: string | null;
  body: string | null;
  sent: boolean;
  sendError: string | null;
  saved: SavedNote | null;
}

export const initialCompanyCompose = (personId: string | null, offer: RankedOffer | null): CompanyComposeState => ({
  chosenPerson: personId,
  offerId: offer?.id ?? null,
  chosenFrom: null,
  subject: null,
  body: null,
  sent: false,
  sendError: null,
  saved: null,
});

/** What changes the e-mail or who gets it; each one drops the sent mark, an error and a note. */
type Edit =
  | { type: "person"; id: string }
  | { type: "offer"; id: string }
  | { type: "from"; address: string }
  | { type: "subject"; text: string }
  | { type: "body"; text: string }
  /** The opening line changed (written, or asked for again). */
  | { type: "line" };

export type CompanyComposeAction =
  | Edit
  | { type: "sending" }
  | { type: "sent" }
  | { type: "sendFailed"; error: string }
  | { type: "saved"; note: SavedNote };

const EDITS: ReadonlySet<CompanyComposeAction["type"]> = new Set<Edit["type"]>([
  "person",
  "offer",
  "from",
  "subject",
  "body",
  "line",
]);

const isEdit = (action: CompanyComposeAction): action is Edit => EDITS.has(action.type);

function edit(state: CompanyComposeState, action: Edit): CompanyComposeState {
  switch (action.type) {
    case "person":
      return { ...state, chosenPerson: action.id };
    case "offer":
      return { ...state, offerId: action.id };
    case "from":
      return { ...state, chosenFrom: action.address };
    case "subject":
      return { ...state, subject: action.text };
    case "body":
      return { ...state, body: action.text };
    case "line":
      return state;
  }
}

export function companyComposeReducer(state: CompanyComposeState, action: CompanyComposeAction): CompanyComposeState {
  if (isEdit(action)) return { ...edit(state, action), sent: false, sendError: null, saved: null };
  switch (action.type) {
    case "sending":
      return { ...state, sendError: null };
    case "sent":
      return { ...state, sent: true };
    case "sendFailed":
      return { ...state, sendError: action.error };
    case "saved":
      return { ...state, saved: action.note };
  }
}

export interface CompanyComposeFacts {
  user: WorkspaceUser | null;
  /** Null while they load. */
  mailboxes: Mailbox[] | null;
  workspace: WorkspaceInfo | null;
  /** The opening line the copy gets. */
  shownLine: string | null;
}

export interface ComposeWarning {
  badge: string;
  text: string;
  red?: boolean;
}

/** Everything the composer shows that follows from the state, the profile and the facts. */
export function companyComposeView(company: Company, state: CompanyComposeState, facts: CompanyComposeFacts) {
  const { user, mailboxes, workspace, shownLine } = facts;
  const people = company.people ?? [];
  const offers = company.offers ?? [];
  const person = people.find((p) => p.id === state.chosenPerson) ?? defaultPerson(company);
  const offer = offers.find((o) => o.id === state.offerId) ?? offers[0] ?? null;
  const sig = signature(user?.name, workspace?.name);
  const writeSubject = state.subject ?? COMPANY_SUBJECT;
  const writeBody = state.body ?? companyBody(sig);
  const texts = [writeSubject, writeBody];
  const values = mergeValues(company, person, offer, shownLine);
  const filled = fillMerge(texts, values, PROFILE_FIELD_SET, { unknownIsMissing: true });
  const missing = filled.missing.filter((k) => person !== null || k !== "contact.first_name");
  const senderList = mailboxes === null ? null : sendersOf(mailboxes);
  const from = senderList === null ? null : chooseFrom(senderList, state.chosenFrom, user?.email);
  const noPostal = workspace !== null && !(workspace.postalAddress ?? "").trim();
  const blocked = firstBlock(COMPANY_BLOCKERS, {
    sendGate: permissionGate(user?.role, "send:email", "send email"),
    companyName: company.name,
    person,
    missing: filled.missing,
    senders: senderList,
    postalAddress: !noPostal,
    from,
  });
  const saveBlocked =
    permissionGate(user?.role, "manage:templates", "save a template") ??
    textBlock(writeSubject, writeBody, fillMerge(texts, {}, EDITOR_FIELDS).unknown);
  const mayEdit = permissionGate(user?.role, "manage:contacts", "edit a company") === null;

  const warnings: ComposeWarning[] = [];
  const who = firstName(person?.name) ?? person?.name ?? person?.email ?? "";
  if (!person)
    warnings.push({
      badge: "no contact",
      text: `Nobody at ${company.name} is linked yet. Link a contact from People to send.`,
      red: true,
    });
  else if (person.status === "bounced")
    warnings.push({
      badge: "bounced",
      text: `${person.email} bounced earlier and is on the suppression list, so Kestrelwing will skip it.`,
      red: true,
    });
  else if (person.status === "unsubscribed")
    warnings.push({
      badge: "unsubscribed",
      text: `${who} unsubscribed. Kestrelwing won’t email this address.`,
      red: true,
    });
  for (const key of missing) {
    warnings.push({
      badge: "missing",
      text: PROFILE_FIELD_SET.has(key)
        ? `No value for {{${key}}} on this profile. Fill it in, remove the field, or give it a fallback like {{${key}|…}}.`
        : `{{${key}}} is not a field. Remove it, or pick one from Insert a field.`,
    });
  }
  if (company.status === "needs_review")
    warnings.push({
      badge: "needs review",
      text: `${company.name}’s profile was enriched but nobody has reviewed it yet.`,
    });
  if (noPostal) warnings.push({ badge: "no postal address", text: POSTAL_WARNING });
  if (senderList !== null && senderList.length === 0)
    warnings.push({
      badge: "no sender",
      text: "None of your addresses can send yet. Add one under Inbox and verify its domain.",
    });

  return {
    person,
    offer,
    writeSubject,
    writeBody,
    values,
    filled,
    senderList,
    from,
    blocked,
    saveBlocked,
    mayEdit,
    warnings,
  };
}

/** The form of one company composer: its state and send key, the mailboxes and the workspace. */
export function useCompanyCompose(company: Company, personId: string | null, initialOffer: RankedOffer | null) {
  const { mailboxes, workspace } = useSendingSetup();
  const { state, dispatch, sendKey } = useComposerForm(
    companyComposeReducer,
    initialCompanyCompose(personId, initialOffer),
    isEdit,
  );
  const view = (user: WorkspaceUser | null, shownLine: string | null) =>
    companyComposeView(company, state, { user, mailboxes, workspace, shownLine });
  return { state, dispatch, view, sendKey };
}
