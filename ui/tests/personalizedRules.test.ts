import { describe, expect, it } from "vitest";
import type { Company } from "../src/workspace/companies/model";
import type { Recipient } from "../src/workspace/personalized/api";
import {
  companyTemplateName,
  defaultPerson,
  EDITOR_FIELDS,
  fillMerge,
  fillTemplateHtml,
  insertField,
  mergeValues,
  openingLineReadiness,
  openingLineSuggestions,
  PROFILE_FIELD_SET,
  subjectTemplateName,
  TEMPLATE_FIELDS,
  textBlocks,
} from "../src/workspace/personalized/merge";
import {
  chooseFrom,
  COMPANY_BLOCKERS,
  firstBlock,
  MANY_BLOCKERS,
  recipientState,
  recipientValues,
  senders,
  sendToLine,
  sentLines,
  withoutLine,
  type CompanyBlockState,
  type ManyBlockState,
} from "../src/workspace/personalized/rules";

const company = (over: Partial<Company> = {}): Company => ({
  id: "co",
  name: "Papermill",
  domain: "papermill.test",
  color: "#333",
  mono: "PA",
  logo: null,
  status: "enriched",
  category: null,
  city: null,
  country: null,
  peopleCount: 0,
  ...over,
});

describe("filling merge fields", () => {
  it("shows values, then fallbacks, and collects unknown and missing fields once each, in order", () => {
    const r = fillMerge(
      [
        "{{x.y}} {{company.city}} {{compny.name}}",
        "{{company.city}} {{x.y}} {{contact.role}} {{company.name|you}} {{company.city|there}}",
      ],
      { "company.name": "Papermill", "contact.role": "" },
      EDITOR_FIELDS,
    );
    expect(r.unknown).toEqual(["x.y", "compny.name"]);
    expect(r.missing).toEqual(["company.city", "contact.role"]);
    expect(r.pieces[1].map((p) => [p.kind, p.text])).toEqual([
      ["missing", "{{company.city}}"],
      ["text", " "],
      ["unknown", "{{x.y}}"],
      ["text", " "],
      ["missing", "{{contact.role}}"],
      ["text", " "],
      ["value", "Papermill"],
      ["text", " "],
      ["fallback", "there"],
    ]);
  });

  it("splits key and fallback at the first bar, both trimmed", () => {
    const r = fillMerge(["{{ company.city | a | b }}"], {}, EDITOR_FIELDS);
    expect(r.pieces[0]).toEqual([{ kind: "fallback", key: "company.city", text: "a | b" }]);
  });

  it("counts every key outside the profile's fields as missing in the single-company composer", () => {
    const r = fillMerge(["{{contact.email}} {{nope}} {{company.name}}"], { "company.name": "P" }, PROFILE_FIELD_SET, {
      unknownIsMissing: true,
    });
    expect(r.unknown).toEqual([]);
    expect(r.missing).toEqual(["contact.email", "nope"]);
  });

  it("knows the template's own fields only in template mode", () => {
    expect(fillMerge(["{{unsubscribe_url}}"], {}, EDITOR_FIELDS).unknown).toEqual(["unsubscribe_url"]);
    expect(fillMerge(["{{unsubscribe_url}} {{postal_address}}"], {}, TEMPLATE_FIELDS).missing).toEqual([
      "unsubscribe_url",
      "postal_address",
    ]);
  });
});

describe("the template preview", () => {
  it("fills samples, escapes values five ways, keeps fallbacks and marks the rest in red", () => {
    const html = fillTemplateHtml(
      '<a href="{{unsubscribe_url}}">x</a> {{postal_address}} <b>{{contact.role}}</b> {{company.city|<i>here</i>}} {{company.name}} {{nope|x}}',
      {
        "contact.role": `<b>&"'x'</b>`,
      },
    );
    expect(html).toBe(
      '<a href="#unsubscribe">x</a> Your postal address <b>&lt;b&gt;&amp;&quot;&#39;x&#39;&lt;/b&gt;</b> <i>here</i> ' +
        '<span style="color:#d4342a;font-family:ui-monospace,monospace">{{company.name}}</span> ' +
        '<span style="color:#d4342a;font-family:ui-monospace,monospace">{{nope|x}}</span>',
    );
  });
});

describe("inserting a field", () => {
  it.each([
    ["Hi ", 3, 3, "company.city", "Hi {{company.city|your city}}", "your city"],
    ["Hi there!", 3, 8, "contact.first_name", "Hi {{contact.first_name|there}}!", "there"],
    ["Write ", 6, 6, "contact.email", "Write {{contact.email}}", ""],
  ] as const)("into %j at %i–%i", (text, start, end, field, value, selected) => {
    const r = insertField(text, start, end, field);
    expect(r.value).toBe(value);
    expect(r.value.slice(r.selectionStart, r.selectionEnd)).toBe(selected);
    if (selected === "") expect(r.selectionStart).toBe(value.length);
  });
});

describe("a profile's values, suggestions and readiness", () => {
  const rich = company({
    name: "  Papermill  Print ",
    city: "Harwick",
    category: "Printing",
    founded: "1994",
    what: "Prints",
    markets: " Norland ",
    tech: [
      { group: "Web", items: [" ", ""] },
      { group: "Ops", items: ["", "Cloudflare"] },
    ],
    projects: [{ name: " " }, { name: "Harwick Almanac" }],
    talkingPoints: ["Opened a second site.", "Hiring!", "Sends a newsletter", "Fourth point"],
  });

  it("computes the profile fields, null when empty", () => {
    expect(mergeValues(rich, { name: " Ada  Lind" }, { name: "Newsletters", pitch: "We print." }, " A  line ")).toEqual(
      {
        "contact.first_name": "Ada",
        "company.name": "Papermill Print",
        "company.city": "Harwick",
        "company.country": null,
        "company.category": "Printing",
        "company.what": "Prints",
        "company.markets": "Norland",
        "company.tech.main": "Cloudflare",
        "company.project": "Harwick Almanac",
        "offer.name": "Newsletters",
        "offer.pitch": "We print.",
        "ai.opening_line": "A line",
      },
    );
    expect(mergeValues(company({ name: "" }), null, null, null)["offer.pitch"]).toBeNull();
  });

  it("suggests opening lines in order, without repeats, each ending in a stop", () => {
    expect(openingLineSuggestions(rich)).toEqual([
      "Saw the news about Harwick Almanac — looks like a big year for Papermill Print.",
      "One thing stood out reading up on Papermill Print: Opened a second site.",
      "One thing stood out reading up on Papermill Print: Hiring!",
      "One thing stood out reading up on Papermill Print: Sends a newsletter.",
      "Papermill Print has been at it in Harwick since 1994 — that’s a long run.",
      "Came across Papermill Print while looking at printing teams in Harwick.",
    ]);
    expect(openingLineSuggestions(company({ name: "", founded: "2001", talkingPoints: ["A", "A."] }))).toEqual([
      "One thing stood out reading up on your team: A.",
      "your team has been at it since 2001 — that’s a long run.",
    ]);
    expect(openingLineSuggestions(company({ category: "Food" }))).toEqual([
      "Came across Papermill and wanted to reach out.",
    ]);
  });

  it.each([
    [company({ what: "x", talkingPoints: ["y"] }), { name: "Ada" }, null],
    [company({ what: "x", projects: [{ name: "P" }] }), { name: "Ada" }, null],
    [company(), { name: "Ada" }, "To write a good opening line, add: what they do and a talking point or a project"],
    [
      company({ what: "x" }),
      null,
      "To write a good opening line, add: a talking point or a project and the contact’s first name",
    ],
    [
      company(),
      { name: " " },
      "To write a good opening line, add: what they do, a talking point or a project and the contact’s first name",
    ],
  ])("readiness %#", (c, person, text) => {
    expect(openingLineReadiness(c, person).text).toBe(text);
  });

  it("picks a subscribed person on the company's domain, else the first subscribed, else the first", () => {
    const p = (id: string, email: string, status = "subscribed") => ({ id, name: id, email, status });
    expect(
      defaultPerson(
        company({
          people: [p("a", "a@other.test"), p("b", "b@PAPERMILL.test", "bounced"), p("c", "c@Papermill.Test")],
        }),
      )?.id,
    ).toBe("c");
    expect(
      defaultPerson(company({ people: [p("a", "a@papermill.test", "bounced"), p("b", "b@other.test")] }))?.id,
    ).toBe("b");
    expect(defaultPerson(company({ people: [p("a", "a@x.test", "unsubscribed")] }))?.id).toBe("a");
    expect(defaultPerson(company({ people: [] }))).toBeNull();
  });
});

describe("templates made from a text", () => {
  it("cuts a name over 120 characters to 119 and an ellipsis", () => {
    const name = companyTemplateName("C".repeat(130), null);
    expect(name).toHaveLength(120);
    expect(name.endsWith("C…")).toBe(true);
    expect(companyTemplateName(" ", "Print")).toBe("Company · Print");
    expect(companyTemplateName("Papermill", null)).toBe("Personalized email · Papermill");
  });

  it("names a Write to many template after its subject read with fallbacks", () => {
    expect(subjectTemplateName("An  idea for {{company.name|your team}} in {{company.city}}")).toBe(
      "An idea for your team in city",
    );
    expect(subjectTemplateName(" {{x}} ")).toBe("x");
    expect(subjectTemplateName("  ")).toBe("Personalized email");
  });

  it.each([
    ["one paragraph of 9000 characters", "a".repeat(9000), [4000, 4000, 1000]],
    [
      "paragraphs packed while they fit",
      `${"a".repeat(2000)}\r\n\r\n${"b".repeat(1998)}\n \n\n${"c".repeat(10)}`,
      [4000, 10],
    ],
    ["an empty body", "  \n ", [0]],
  ])("%s", (_, body, sizes) => {
    const blocks = textBlocks(body);
    expect(blocks.map((b) => b.text.length)).toEqual(sizes);
    expect(blocks.every((b) => b.type === "text")).toBe(true);
  });

  it("joins packed paragraphs with one blank line and normalises line endings", () => {
    expect(textBlocks(" Hi,\r\nthere\r\n\r\n\r\nBye ")).toEqual([{ type: "text", text: "Hi,\nthere\n\nBye" }]);
  });
});

const recipient = (id: string, over: Partial<Recipient> = {}): Recipient => ({
  contactId: id,
  name: id,
  email: `${id}@x.test`,
  sendable: true,
  company: { id: "co1", name: "Papermill" },
  values: { "company.name": "Papermill" },
  openingLines: [],
  ...over,
});

describe("recipients", () => {
  it.each([
    [recipient("a", { sendable: false, reason: "Bounced earlier" }), true, ["x"], "skipped", "Bounced earlier"],
    [recipient("a", { sendable: false }), false, [], "skipped", "Can’t be written to."],
    [recipient("a"), true, ["company.city"], "left out", "Left out"],
    [
      recipient("a"),
      false,
      ["company.city", "contact.role"],
      "skipped",
      "No value for {{company.city}}, {{contact.role}}",
    ],
    [recipient("a"), false, [], "ready", "Ready"],
  ])("state %#", (r, leftOut, missing, kind, text) => {
    expect(recipientState(r, leftOut, missing)).toEqual({ kind, text });
  });

  it("takes the opening line only where the company has a name", () => {
    expect(recipientValues(recipient("a"), "Hi")["ai.opening_line"]).toBe("Hi");
    expect(
      recipientValues(
        recipient("a", { values: { "company.name": null, "ai.opening_line": "From the service" } }),
        "Hi",
      )["ai.opening_line"],
    ).toBeNull();
  });

  it("says whom it reaches and who lacks what", () => {
    const list = [
      recipient("a"),
      recipient("b"),
      recipient("c", { company: { id: "co2", name: null } }),
      recipient("d", { company: null }),
    ];
    expect(sendToLine(list, null)).toBe("4 people at 2 companies");
    expect(sendToLine([recipient("a")], "Suppliers")).toBe("1 person at 1 company · audience Suppliers");
    expect(withoutLine([["company.city"], ["company.city", "contact.role"], []])).toBe(
      "2 without {{company.city}} · 1 without {{contact.role}}",
    );
  });

  it("lists the first eight skipped and how many more", () => {
    const skipped = Array.from({ length: 10 }, (_, i) => ({
      contactId: `c${i}`,
      email: `p${i}@x.test`,
      message: "Unsubscribed",
    }));
    const lines = sentLines({ queued: 1200, skipped });
    expect(lines.queued).toBe("1,200 queued");
    expect(lines.skipped).toBe("10 skipped");
    expect(lines.listed).toHaveLength(8);
    expect(lines.listed[7]).toBe("p7@x.test — Unsubscribed");
    expect(lines.more).toBe("and 2 more");
    expect(sentLines({ queued: 1, skipped: skipped.slice(0, 8) }).more).toBeNull();
  });

  it("sends from a mailbox that can send: the chosen one, else the user's own, else the first", () => {
    const list = senders([
      { address: "old@x.test", archived: true },
      { address: "no@x.test", canSend: false },
      { address: "a@x.test" },
      { address: "Me@x.test", canSend: true },
    ]);
    expect(list).toEqual(["a@x.test", "Me@x.test"]);
    expect(chooseFrom(list, "a@x.test", "me@x.test")).toBe("a@x.test");
    expect(chooseFrom(list, "old@x.test", "me@X.test")).toBe("Me@x.test");
    expect(chooseFrom(list, null, "other@x.test")).toBe("a@x.test");
    expect(chooseFrom([], null, "me@x.test")).toBeNull();
  });
});

describe("what blocks a send, first match first", () => {
  const clear: ManyBlockState = {
    sendGate: null,
    recipientsLoaded: true,
    senders: ["a@x.test"],
    postalAddress: true,
    template: false,
    templateChosen: false,
    subject: "S",
    body: "B",
    unknown: [],
    ready: 2,
    writingLines: false,
    from: "a@x.test",
  };
  it.each<[Partial<ManyBlockState>, string | null]>([
    [{ sendGate: "Only Owners can send email.", recipientsLoaded: false }, "Only Owners can send email."],
    [{ recipientsLoaded: false, senders: [] }, "Reading who this goes to…"],
    [{ senders: [], postalAddress: false }, "Add an address that can send under Inbox first."],
    [{ senders: null, postalAddress: false }, "Add your postal address under Settings › Workspace first."],
    [{ template: true, subject: "" }, "Pick a template first."],
    [
      { template: true, templateChosen: true, subject: "", unknown: ["a"] },
      "{{a}} is not a field Kestrelwing can fill.",
    ],
    [{ body: " ", unknown: ["a"] }, "Write a subject and the email first."],
    [{ unknown: ["a", "b"], ready: 0 }, "{{a}}, {{b}} are not fields Kestrelwing can fill."],
    [{ ready: 0, writingLines: true }, "Nobody’s copy is ready yet — see the list."],
    [{ writingLines: true, from: null }, "Wait for the opening lines to finish."],
    [{ senders: null, from: null }, "Loading your addresses…"],
    [{}, null],
  ])("Write to many %#", (change, reason) => {
    expect(firstBlock(MANY_BLOCKERS, { ...clear, ...change })).toBe(reason);
  });

  const fine: CompanyBlockState = {
    sendGate: null,
    companyName: "Papermill",
    person: { status: "subscribed" },
    missing: [],
    senders: ["a@x.test"],
    postalAddress: true,
    from: "a@x.test",
  };
  it.each<[Partial<CompanyBlockState>, string | null]>([
    [{ sendGate: "Checking your permissions.", person: null }, "Checking your permissions."],
    [{ person: null, missing: ["x"] }, "Link a contact to Papermill first."],
    [{ person: { status: "bounced" }, missing: ["x"] }, "This address bounced and is suppressed."],
    [{ person: { status: "unsubscribed" }, missing: ["x"] }, "This contact unsubscribed."],
    [{ missing: ["x"], senders: [] }, "Fill in or remove the missing fields first."],
    [{ senders: [], postalAddress: false }, "Add an address that can send under Inbox first."],
    [{ postalAddress: false, from: null }, "Add your postal address under Settings › Workspace first."],
    [{ senders: null, from: null }, "Loading your addresses…"],
    [{}, null],
  ])("the single-company composer %#", (change, reason) => {
    expect(firstBlock(COMPANY_BLOCKERS, { ...fine, ...change })).toBe(reason);
  });
});
