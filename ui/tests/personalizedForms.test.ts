// The personalised composers' forms without their dialogs: the reducers' steps and what follows
// from them, the merge-field blockers, Write to many's recipient states and the company
// composer's warnings.
import { describe, expect, it } from "vitest";
import type { Company } from "../src/workspace/companies/model";
import type { ManySent, Recipient } from "../src/workspace/personalized/api";
import { PAPERMILL } from "./companyFixture";
import { NO_POSTAL, NO_SENDER, notFields } from "../src/workspace/personalized/rules";
import {
  companyComposeReducer,
  companyComposeView,
  initialCompanyCompose,
  type CompanyComposeAction,
  type CompanyComposeFacts,
  type CompanyComposeState,
} from "../src/workspace/personalized/useCompanyCompose";
import {
  initialWriteToMany,
  writeToManyReducer,
  writeToManyView,
  type WriteToManyAction,
  type WriteToManyFacts,
  type WriteToManyState,
} from "../src/workspace/personalized/useWriteToMany";

const person = (contactId: string, values: Recipient["values"], more: Partial<Recipient> = {}): Recipient => ({
  contactId,
  name: contactId,
  email: `${contactId}@x.test`,
  sendable: true,
  company: { id: `co-${contactId}`, name: (values["company.name"] as string | null) ?? null },
  values,
  openingLines: [],
  ...more,
});

const ADA = person("ada", { "contact.first_name": "Ada", "company.name": "Papermill" }, { openingLines: ["A1", "A2"] });
const BO = person("bo", { "contact.first_name": "Bo" }, { sendable: false, reason: "Bounced earlier" });
const CY = person("cy", { "company.name": "Northpier" });
const DI = person("di", { "contact.first_name": "Di", "company.name": null });

const FACTS: WriteToManyFacts = {
  user: { role: "Owner", email: "team@x.test", name: "Tess" },
  recipients: [ADA, BO, CY, DI],
  mailboxes: [{ address: "team@x.test", canSend: true }],
  workspace: { name: "Papers", postalAddress: "1 Main St" },
  writingLines: false,
};

const run = (...actions: WriteToManyAction[]) => actions.reduce(writeToManyReducer, initialWriteToMany);
const view = (state: WriteToManyState, facts: Partial<WriteToManyFacts> = {}) =>
  writeToManyView(state, { ...FACTS, ...facts });
const states = (state: WriteToManyState, facts: Partial<WriteToManyFacts> = {}) =>
  Object.fromEntries(view(state, facts).rows.map((x) => [x.r.contactId, x.state.text]));

const written = (subject: string, body: string) =>
  run({ type: "subject", text: subject }, { type: "body", text: body });

describe("the form's steps", () => {
  const answered: WriteToManyState = {
    ...initialWriteToMany,
    confirming: true,
    result: { queued: 2 } as ManySent,
    sendError: "Could not send. Try again.",
    saved: { text: "Saved", id: "t1", failed: false },
  };

  it.each<[string, WriteToManyAction]>([
    ["a new subject", { type: "subject", text: "Hi" }],
    ["a new body", { type: "body", text: "Hello" }],
    ["another From", { type: "from", address: "sales@x.test" }],
    ["the other mode", { type: "mode", mode: "template" }],
    ["a template picked", { type: "pickTemplate", id: "t1" }],
    ["a line of one's own", { type: "line", id: "ada", line: "Mine" }],
    ["another suggested line", { type: "anotherLine", id: "ada" }],
    ["someone left out", { type: "toggleLeftOut", id: "ada" }],
    ["a draft from Email AI", { type: "drafted", subject: "S", body: "B" }],
    ["writing the lines with AI", { type: "writeLines" }],
  ])("%s drops the confirmation, the answer, the error and the note", (_, action) => {
    expect(writeToManyReducer(answered, action)).toMatchObject({
      confirming: false,
      result: null,
      sendError: null,
      saved: null,
    });
  });

  it.each<[string, WriteToManyAction]>([
    ["a line the AI wrote", { type: "aiLine", id: "ada", line: "By AI" }],
    ["another person previewed", { type: "preview", at: 2 }],
    ["a template that came back", { type: "templateLoaded", template: { id: "t1", subject: "S", html: "<p>x</p>" } }],
  ])("%s keeps them", (_, action) => {
    expect(writeToManyReducer(answered, action)).toMatchObject({ confirming: true, sendError: answered.sendError });
  });

  it("a subject typed in template mode is the template's; picking none drops the template and its subject", () => {
    const loaded = run(
      { type: "mode", mode: "template" },
      { type: "pickTemplate", id: "t1" },
      { type: "templateLoaded", template: { id: "t1", subject: "From the template", html: "<p>Hi</p>" } },
    );
    expect(view(loaded).shownTemplateSubject).toBe("From the template");
    const typed = writeToManyReducer(loaded, { type: "subject", text: "Typed" });
    expect([typed.subject, typed.templateSubject, view(typed).shownTemplateSubject]).toEqual([null, "Typed", "Typed"]);
    expect(writeToManyReducer(typed, { type: "pickTemplate", id: "" })).toMatchObject({
      template: null,
      templateSubject: null,
    });
    expect(writeToManyReducer(loaded, { type: "templateFailed" })).toMatchObject({
      template: null,
      templateState: "failed",
    });
  });

  it("previews the first person who can be sent to until another is chosen", () => {
    expect(view(initialWriteToMany, { recipients: [BO, CY, ADA] }).previewAt).toBe(1);
    expect(view(initialWriteToMany, { recipients: [BO] }).previewAt).toBe(0);
    expect(view(run({ type: "preview", at: 2 }), { recipients: [BO, CY, ADA] }).previewAt).toBe(2);
  });
});

describe("merge-field blockers", () => {
  it.each<[string, WriteToManyState, Partial<WriteToManyFacts>, string | null]>([
    ["the default text is ready to go", initialWriteToMany, {}, null],
    ["while the recipients load", initialWriteToMany, { recipients: null }, "Reading who this goes to…"],
    ["no address can send", initialWriteToMany, { mailboxes: [] }, NO_SENDER],
    ["no postal address", initialWriteToMany, { workspace: { name: "Papers", postalAddress: " " } }, NO_POSTAL],
    [
      "a field Kestrelwing cannot fill",
      written("Hi {{contact.nickname}}", "Hello"),
      {},
      notFields(["contact.nickname"]),
    ],
    [
      "two of them",
      written("Hi {{contact.nickname}}", "{{deal.size}}"),
      {},
      notFields(["contact.nickname", "deal.size"]),
    ],
    ["an empty subject", written(" ", "Hello"), {}, "Write a subject and the email first."],
    ["template mode without a template", run({ type: "mode", mode: "template" }), {}, "Pick a template first."],
    [
      "a field nobody has a value for",
      written("Hi", "{{contact.role}}"),
      {},
      "Nobody’s copy is ready yet — see the list.",
    ],
    [
      "while the AI writes the lines",
      initialWriteToMany,
      { writingLines: true },
      "Wait for the opening lines to finish.",
    ],
    ["a Viewer", initialWriteToMany, { user: { role: "Viewer", email: "v@x.test", name: null } }, "blocked"],
  ])("%s", (_, state, facts, reason) => {
    const blocked = view(state, facts).blocked;
    if (reason === "blocked") expect(blocked).toMatch(/send email/);
    else expect(blocked).toBe(reason);
  });

  it("an unknown field also blocks saving the text as a template, a known one does not", () => {
    expect(view(written("Hi {{contact.nickname}}", "Hello")).saveBlocked).toBe(notFields(["contact.nickname"]));
    expect(view(written("Hi {{contact.first_name}}", "Hello")).saveBlocked).toBeNull();
    expect(view(run({ type: "mode", mode: "template" })).saveBlocked).toBe(
      "Switch to Write to save your own text as a template.",
    );
  });
});

describe("recipient states", () => {
  it("the unsendable are skipped with their reason, a missing value skips a person, leaving out toggles", () => {
    const state = written("Hi {{contact.first_name}}", "Hello");
    expect(states(state)).toEqual({
      ada: "Ready",
      bo: "Bounced earlier",
      cy: "No value for {{contact.first_name}}",
      di: "Ready",
    });
    const out = writeToManyReducer(state, { type: "toggleLeftOut", id: "ada" });
    expect(states(out).ada).toBe("Left out");
    expect(view(out).ready.map((x) => x.r.contactId)).toEqual(["di"]);
    expect(states(writeToManyReducer(out, { type: "toggleLeftOut", id: "ada" })).ada).toBe("Ready");
  });

  it("the opening line counts only where the company has a name: suggested, passed over, or one's own", () => {
    const state = written("Hi", "{{ai.opening_line}}");
    expect(states(state)).toMatchObject({ ada: "Ready", cy: "No value for {{ai.opening_line}}" });
    expect(states(state).di).toBe("No value for {{ai.opening_line}}");
    const line = (s: WriteToManyState, id: string) =>
      view(s).rows.find((x) => x.r.contactId === id)!.values["ai.opening_line"];
    expect(line(state, "ada")).toBe("A1");
    const passed = writeToManyReducer(state, { type: "anotherLine", id: "ada" });
    expect(line(passed, "ada")).toBe("A2");
    expect(line(writeToManyReducer(passed, { type: "anotherLine", id: "ada" }), "ada")).toBe("A1");
    const byAi = writeToManyReducer(state, { type: "aiLine", id: "cy", line: "Written for Cy" });
    expect(states(byAi).cy).toBe("Ready");
    const own = writeToManyReducer(byAi, { type: "line", id: "di", line: "Mine" });
    expect([line(own, "di"), states(own).di]).toEqual([null, "No value for {{ai.opening_line}}"]);
  });
});

describe("the company composer's form", () => {
  const COMPANY: Company = { ...PAPERMILL, status: "active" };
  const facts: CompanyComposeFacts = {
    user: FACTS.user,
    mailboxes: FACTS.mailboxes,
    workspace: FACTS.workspace,
    shownLine: "Congratulations on the second site.",
  };
  const compose = (...actions: CompanyComposeAction[]) =>
    actions.reduce(companyComposeReducer, initialCompanyCompose(null, null));
  const show = (state: CompanyComposeState, more: Partial<CompanyComposeFacts> = {}, company = COMPANY) =>
    companyComposeView(company, state, { ...facts, ...more });
  const badges = (v: ReturnType<typeof show>) => v.warnings.map((w) => w.badge);

  it("writes to the company's own default person with its first offer, ready to send", () => {
    const v = show(compose());
    expect([v.person?.id, v.offer?.id, v.from, v.blocked, v.warnings]).toEqual(["ada", "o1", "team@x.test", null, []]);
  });

  it.each<[string, CompanyComposeAction[], Partial<CompanyComposeFacts>, Partial<Company>, string, string[]]>([
    [
      "a field the profile lacks",
      [{ type: "subject", text: "Hi from {{company.country}}" }],
      {},
      {},
      "Fill in or remove the missing fields first.",
      ["missing"],
    ],
    [
      "a field that does not exist",
      [{ type: "body", text: "{{deal.size}}" }],
      {},
      {},
      "Fill in or remove the missing fields first.",
      ["missing"],
    ],
    [
      "no opening line to fill in",
      [],
      { shownLine: null },
      {},
      "Fill in or remove the missing fields first.",
      ["missing"],
    ],
    [
      "a bounced person",
      [{ type: "person", id: "bo" }],
      {},
      {},
      "This address bounced and is suppressed.",
      ["bounced"],
    ],
    ["nobody linked", [], {}, { people: [] }, "Link a contact to Papermill first.", ["no contact"]],
    ["no address can send", [], { mailboxes: [] }, {}, NO_SENDER, ["no sender"]],
    [
      "no postal address",
      [],
      { workspace: { name: "Papers", postalAddress: "" } },
      {},
      NO_POSTAL,
      ["no postal address"],
    ],
  ])("%s blocks the send and warns", (_, actions, more, change, reason, warned) => {
    const v = show(compose(...actions), more, { ...COMPANY, ...change });
    expect(v.blocked).toBe(reason);
    expect(badges(v)).toEqual(warned);
  });

  it("a field with a fallback is no blocker; an unknown one also blocks saving as a template", () => {
    expect(show(compose({ type: "subject", text: "Hi from {{company.country|your country}}" })).blocked).toBeNull();
    expect(show(compose({ type: "body", text: "{{deal.size}}" })).saveBlocked).toBe(notFields(["deal.size"]));
    expect(show(compose()).saveBlocked).toBeNull();
  });

  it("each edit drops the sent mark, the error and the note; an answer keeps the text", () => {
    const answered = compose(
      { type: "sent" },
      { type: "sendFailed", error: "No" },
      {
        type: "saved",
        note: { text: "Saved", id: "t1", failed: false },
      },
    );
    expect(answered).toMatchObject({ sent: true, sendError: "No" });
    for (const action of [
      { type: "person", id: "cy" },
      { type: "offer", id: "o1" },
      { type: "from", address: "team@x.test" },
      { type: "subject", text: "S" },
      { type: "body", text: "B" },
      { type: "line" },
    ] as CompanyComposeAction[]) {
      expect(companyComposeReducer(answered, action)).toMatchObject({ sent: false, sendError: null, saved: null });
    }
    expect(companyComposeReducer(answered, { type: "sending" })).toMatchObject({ sent: true, sendError: null });
  });
});
