import { describe, expect, it } from "vitest";
import type { RecurringSend, TemplateView } from "../src/engine/contract";
import {
  addPeople,
  askedNames,
  commitText,
  filterCounts,
  formFromSend,
  isAddress,
  matchZones,
  missingItem,
  newForm,
  nextWhen,
  personColor,
  personInitials,
  relativeIn,
  rowsOf,
  rowWhen,
  saveRecord,
  zoneList,
  type EditorForm,
} from "../src/recurring/rules";

function sendOf(fields: Partial<RecurringSend> = {}): RecurringSend {
  return {
    id: "r1",
    name: "Monthly update",
    status: "active",
    pausedReason: null,
    sender: { mailboxId: "m1", address: "ann@kestrelwing.test", displayName: "Ann" },
    template: { id: "t1", name: "Monthly update", subject: "Our month", available: true },
    subject: null,
    variables: { month: "March", first_name: "x" },
    recipients: [{ email: "bo@b.co", name: "Bo", contactId: null }],
    rule: {
      frequency: "weekly",
      weekday: null,
      time: "09:00",
      timezone: "America/New_York",
      startsOn: "2025-01-06",
      businessDaysOnly: false,
    },
    end: { kind: "after", afterCount: null, onDate: null },
    summary: "Every Monday at 09:00",
    nextRunAt: "2025-01-06T14:00:00Z",
    upcoming: [],
    runCount: 0,
    lastRunAt: null,
    lastRunStatus: null,
    createdVia: "app",
    createdAt: "2025-01-01T00:00:00Z",
    updatedAt: "2025-01-01T00:00:00Z",
    ...fields,
  };
}

const template = (fields: Partial<TemplateView> = {}): TemplateView => ({
  id: "t1",
  publicId: "p1",
  name: "Monthly update",
  subject: "Our month",
  sourceHtml: "",
  required: ["month", "first_name"],
  optional: ["note"],
  ...fields,
});

describe("the editor's form", () => {
  it("starts a new send from the defaults of the local day", () => {
    // 2025-03-09 is a Sunday in Berlin (the tests' zone).
    expect(newForm(Date.parse("2025-03-09T10:00:00Z"))).toEqual({
      name: "",
      templateId: "",
      subject: "",
      variables: {},
      recipients: [],
      frequency: "month_end",
      weekday: 7,
      time: "09:00",
      timezone: "Europe/Berlin",
      startsOn: "2025-03-09",
      businessDaysOnly: false,
      endKind: "never",
      endAfterCount: "12",
      endOn: "",
    });
    expect(newForm(Date.parse("2025-03-08T23:30:00Z")).startsOn).toBe("2025-03-09");
  });

  it("copies an edited send, weekday 1 and count 12 when absent", () => {
    const form = formFromSend(sendOf({ variables: { month: "March", n: 3 } }));
    expect(form).toMatchObject({
      weekday: 1,
      endAfterCount: "12",
      endOn: "",
      variables: { month: "March", n: "3" },
      templateId: "t1",
    });
  });

  const form = (fields: Partial<EditorForm>): EditorForm => ({
    ...newForm(Date.parse("2025-03-10T10:00:00Z")),
    name: " Monthly ",
    templateId: "t1",
    ...fields,
  });

  it("saves trimmed texts, values the template names (once loaded), no reserved names", () => {
    const f = form({
      subject: "  ",
      variables: { month: "March", first_name: "Bo", stale: "x", note: " " },
      frequency: "daily",
      weekday: 3,
      endKind: "after",
      endAfterCount: "5",
    });
    expect(saveRecord(f, undefined)).toMatchObject({
      name: "Monthly",
      subject: null,
      variables: { month: "March", stale: "x" },
      weekday: null,
      endAfterCount: 5,
      endOn: null,
    });
    expect(saveRecord(f, template()).variables).toEqual({ month: "March" });
    expect(
      saveRecord(
        form({ frequency: "weekly", weekday: 3, endKind: "on", endOn: "2025-05-01", endAfterCount: "5" }),
        template(),
      ),
    ).toMatchObject({ weekday: 3, endAfterCount: null, endOn: "2025-05-01" });
  });

  it("asks the template's required names, or before it loads the edited send's stored ones", () => {
    const editing = sendOf();
    expect(askedNames(form({}), template(), editing)).toEqual(["month"]);
    expect(askedNames(form({}), undefined, editing)).toEqual(["month"]);
    expect(askedNames(form({ templateId: "t2" }), undefined, editing)).toEqual([]);
  });

  it("names the first missing item", () => {
    const person = [{ email: "a@b.co", name: null, contactId: null }];
    const CASES: [Partial<EditorForm>, string[], string | null][] = [
      [{ name: " ", templateId: "" }, [], "Give it a name."],
      [{ templateId: "" }, [], "Choose a template."],
      [{}, [], "Add at least one person."],
      [{ recipients: person, time: "9:00" }, [], "The time must be HH:MM, 24-hour."],
      [{ recipients: person, endKind: "after", endAfterCount: "1001" }, [], "Ends after 1 to 1000 sends."],
      [{ recipients: person, endKind: "after", endAfterCount: "2.5" }, [], "Ends after 1 to 1000 sends."],
      [{ recipients: person, endKind: "on", endOn: "2025-02-30" }, [], "Choose the day it ends."],
      [{ recipients: person, variables: { month: " " } }, ["month"], "Fill in {{month}}."],
      [{ recipients: person, variables: { month: "March" } }, ["month"], null],
    ];
    for (const [fields, asked, want] of CASES)
      expect([fields, missingItem(form(fields), asked)]).toEqual([fields, want]);
  });
});

describe("people", () => {
  it.each([
    ["a@b.co", true],
    ["first.last+tag@sub.example.org", true],
    ["a@b", false],
    ["a b@c.de", false],
    ["a@@b.co", false],
    ["<a@b.co>", false],
    ["a@b.co;", false],
    ['"a"@b.co', false],
    ["a@b.", false],
  ])("%s is an address: %s", (text, ok) => expect(isAddress(text)).toBe(ok));

  it("reads pasted lines, keeping the invalid ones typed with the first named", () => {
    expect(commitText('"Ann B" <a@b.co>\nnot-an-address\nc@d.co; also bad')).toEqual({
      added: [
        { email: "a@b.co", name: "Ann B", contactId: null },
        { email: "c@d.co", name: null, contactId: null },
      ],
      rest: "not-an-address, also bad",
      error: "“not-an-address” is not an email address.",
    });
  });

  it("adds no address twice, whatever its case, and at most 500", () => {
    const p = (email: string) => ({ email, name: null, contactId: null });
    expect(addPeople([p("Ann@B.co")], [p("ann@b.co"), p("c@d.co"), p("C@D.CO")]).map((r) => r.email)).toEqual([
      "Ann@B.co",
      "c@d.co",
    ]);
    const many = Array.from({ length: 499 }, (_, i) => p(`p${i}@x.co`));
    expect(addPeople(many, [p("a@x.co"), p("b@x.co")])).toHaveLength(500);
  });

  it("draws initials and a colour from the lower-cased address", () => {
    expect(personInitials("ann marie bo", "x@y.co")).toBe("AM");
    expect(personInitials(null, "xy@z.co")).toBe("XY");
    expect(personColor("Ann@B.co")).toBe(personColor("ann@b.co"));
  });
});

describe("time zones", () => {
  it("puts UTC first when the platform leaves it out, and only UTC when it lists none", () => {
    expect(zoneList(() => ["Europe/Berlin"])).toEqual(["UTC", "Europe/Berlin"]);
    expect(zoneList(() => [])).toEqual(["UTC"]);
    expect(
      zoneList(() => {
        throw new Error("no list");
      }),
    ).toEqual(["UTC"]);
  });

  it("matches every word, underscores as blanks, at most 80", () => {
    const zones = ["America/New_York", "America/North_Dakota/New_Salem", "Europe/Berlin", "UTC"];
    expect(matchZones(zones, "new york")).toEqual(["America/New_York"]);
    expect(matchZones(zones, "NEW_")).toEqual(["America/New_York", "America/North_Dakota/New_Salem"]);
    expect(matchZones(zones, "mars")).toEqual([]);
    expect(matchZones(zoneList(), "")).toHaveLength(80);
  });
});

describe("times in words", () => {
  it.each([
    [59 * 1000, "in 1 minute"],
    [10 * 1000, "in 1 minute"],
    [59 * 60000 + 59000, "in 59 minutes"],
    [119 * 60000, "in 2 hours"],
    [35 * 3600000, "in 35 hours"],
    [36 * 3600000, "in 2 days"],
  ])("%d ms → %s", (ms, text) => expect(relativeIn(ms, "en-US")).toBe(text));

  it("names {when} in the rule's zone, else no more sends", () => {
    const send = sendOf({ nextRunAt: "2025-01-06T14:00:00Z" });
    expect(nextWhen(send, "en-US")).toBe("Mon, Jan 6, 09:00");
    expect(nextWhen({ ...send, rule: { ...send.rule, timezone: "Asia/Tokyo" } }, "en-US")).toBe("Mon, Jan 6, 23:00");
    expect(nextWhen({ ...send, nextRunAt: null })).toBe("No more sends");
    expect(nextWhen({ runId: "x" })).toBe("No more sends");
  });
});

describe("the list", () => {
  const sends = [
    sendOf({ id: "a", status: "ended" }),
    sendOf({ id: "b", status: "paused" }),
    sendOf({ id: "c" }),
    sendOf({ id: "d", status: "ended" }),
  ];
  it("puts ended sends last and counts each filter", () => {
    expect(rowsOf(sends, "all").map((s) => s.id)).toEqual(["b", "c", "a", "d"]);
    expect(rowsOf(sends, "ended").map((s) => s.id)).toEqual(["a", "d"]);
    expect(filterCounts(sends)).toEqual({ all: 4, active: 1, paused: 1, ended: 2 });
  });

  it("says when the next send is", () => {
    const now = Date.parse("2025-01-06T13:00:00Z");
    expect(rowWhen(sendOf(), now, "en-US")).toBe("in 1 hour");
    expect(rowWhen(sendOf({ status: "paused" }), now)).toBe("Paused");
    expect(rowWhen(sendOf({ status: "ended" }), now)).toBe("No more sends");
    expect(rowWhen(sendOf({ nextRunAt: null }), now)).toBe("No more sends");
  });
});
