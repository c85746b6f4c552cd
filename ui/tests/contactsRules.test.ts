import { describe, expect, it } from "vitest";
import {
  backupSubtitle,
  restoreDefaults,
  restoreResultLine,
  sourceLine,
} from "../src/workspace/contacts/ContactsBackupScreen";
import { importClosingLine, importResultLine } from "../src/workspace/contacts/ContactImportDialog";
import { audienceDeleteLine, deleteLabel, firstTicked } from "../src/workspace/contacts/dialogs";
import type { Contact, ImportResult, RestorePreview } from "../src/workspace/contacts/api";
import { rowKeyTarget } from "../src/workspace/contacts/ContactsScreen";
import {
  addedDate,
  audienceColor,
  audienceNameError,
  audienceOutcome,
  avatarColor,
  avatarInitials,
  countLine,
  datedExportName,
  dispositionFileName,
  exampleCsv,
  fileAudiencesHint,
  isEmailAddress,
  linkSentence,
  peopleTitle,
  showingLine,
} from "../src/workspace/contacts/rules";

describe("contact texts", () => {
  it("tells each way a contact is linked", () => {
    const cases: [string, string, string | null, string][] = [
      [
        "domain",
        "ann@papermill.test",
        "papermill.test",
        "Linked automatically: the email domain matches papermill.test.",
      ],
      [
        "domain",
        "ann@eu.papermill.test",
        "papermill.test",
        "Linked automatically by the email domain eu.papermill.test, the same main domain as papermill.test.",
      ],
      ["manual", "ann@x.test", "papermill.test", "Linked by hand."],
      ["removed", "ann@papermill.test", null, "Unlinked by hand. The email-domain match is ignored for this contact."],
      [
        "personal",
        "ann@Gmail.example",
        null,
        "Not linked: gmail.example is a personal email domain, so it can’t be matched automatically.",
      ],
      ["nomatch", "ann@nowhere.test", null, "Not linked: no company uses nowhere.test yet."],
    ];
    for (const [link, email, domain, text] of cases)
      expect(linkSentence(link, email, domain), `${link} ${email}`).toBe(text);
  });

  it("holds an added address to one at sign, no separators and a dotted domain", () => {
    const cases: [string, boolean][] = [
      ["a@b.co", true],
      ["  a@b.co ", true],
      ["a@b", false],
      ["a b@c.de", false],
      ["a@b.c", false],
      ["<a@b.de>", false],
      ["a@@b.de", false],
      ["a@b,c.de", false],
      ['"a"@b.de', false],
      ["@b.de", false],
    ];
    for (const [text, ok] of cases) expect(isEmailAddress(text), text).toBe(ok);
  });

  it("counts with singulars, in US English", () => {
    expect(countLine(null, 2)).toBe("Loading your audiences…");
    expect(countLine(1, 1)).toBe("1 contact across 1 audience");
    expect(countLine(1234, 3)).toBe("1,234 contacts across 3 audiences");
    expect(showingLine(2, 5, 30, null)).toBe("Showing 26 to 30 of 30 contacts");
    expect(showingLine(1, 0, 0, "Customers")).toBe("Showing 0 to 0 of 0 in Customers");
    expect(peopleTitle(1)).toBe("1 person");
    expect(peopleTitle(2)).toBe("2 people");
    const outcomes: [Parameters<typeof audienceOutcome>, string][] = [
      [["add", 1, 0, ["VIP"]], "1 contact already in VIP."],
      [["add", 3, 2, ["VIP", "Leads"]], "Added 3 contacts to 2 audiences."],
      [["remove", 2, 0, ["VIP"]], "None of the 2 contacts were in VIP."],
      [["remove", 1, 1, ["VIP"]], "Removed 1 contact from VIP."],
    ];
    for (const [args, text] of outcomes) expect(audienceOutcome(...args)).toBe(text);
    expect(audienceDeleteLine(0)).toBe("It has no contacts.");
    expect(audienceDeleteLine(1)).toBe("Its 1 contact stays in your workspace and in any other audience it is in.");
    expect(audienceDeleteLine(4)).toBe("Its 4 contacts stay in your workspace and in any other audience they are in.");
    const named = (name: string) => ({ name }) as Contact;
    expect(deleteLabel([named("Ann Lee")])).toBe("Ann Lee");
    expect(deleteLabel([named(" ")])).toBe("this contact");
    expect(deleteLabel([named("a"), named("b")])).toBe("2 contacts");
  });

  it("refuses audience names before any request", () => {
    expect(audienceNameError("  ")).toBe("Give the audience a name");
    expect(audienceNameError("x".repeat(100))).toBeNull();
    expect(audienceNameError("x".repeat(101))).toBe("Keep the name to 100 characters");
    expect(audienceNameError("a|b")).toBe('A name cannot contain "|"');
  });

  it("ticks the selected audience, else All subscribers, else the first", () => {
    const list = [
      { id: "a", name: "Leads", color: "", count: 0 },
      { id: "b", name: "All subscribers", color: "", count: 0 },
    ];
    expect(firstTicked(list, "a")).toBe("a");
    expect(firstTicked(list, "gone")).toBe("b");
    expect(firstTicked([list[0]], null)).toBe("a");
    expect(firstTicked([], null)).toBeNull();
  });

  it("shows import and restore results with their singulars", () => {
    expect(importResultLine({ created: 1, headerDetected: true })).toBe(
      "1 contact added (header row detected). They are in the table now.",
    );
    expect(importResultLine({ created: 3, headerDetected: false })).toBe(
      "3 contacts added. They are in the table now.",
    );
    expect(importResultLine({ created: 0 })).toBe(
      "No new contacts were added. Every row in the file was skipped. Fix the rows below and import the file again.",
    );
    expect(importClosingLine({ created: 1, skipped: 0, invalid: 0 })).toBe("Imported 1 contact.");
    expect(importClosingLine({ created: 2, skipped: 1, invalid: 0 })).toBe("Imported 2 contacts. 1 row skipped.");
    expect(importClosingLine({ created: 2, skipped: 1, invalid: 2 })).toBe("Imported 2 contacts. 3 rows skipped.");
    const r = (created: number, updated: number, total: number) => ({ created, updated, total }) as ImportResult;
    expect(restoreResultLine(r(2, 1, 4), "Inkpost", [])).toBe(
      "3 of 4 contacts from your Inkpost file are in Kestrelwing now.",
    );
    expect(restoreResultLine(r(1, 0, 1), "Inkpost", ["VIP", "Leads"])).toBe(
      "1 of 1 contact from your Inkpost file is in Kestrelwing now. New audiences: VIP, Leads.",
    );
    expect(restoreResultLine(r(0, 0, 5), "Inkpost", [])).toBe("Nothing changed. All 5 rows were skipped.");
  });

  it("names the backup's source and its defaults", () => {
    const p = (source: string, extra: Partial<RestorePreview> = {}): RestorePreview => ({
      columns: [],
      fileAudiences: [],
      source,
      sourceLabel: source === "inkpost" ? "Inkpost" : source,
      format: "csv",
      totalRows: 2,
      hasHeader: true,
      ...extra,
    });
    expect(sourceLine(p("kestrelwing"))).toBe("This is a Kestrelwing backup");
    expect(sourceLine(p("generic", { format: "vcf" }))).toBe("A vCard file");
    expect(sourceLine(p("generic"))).toBe("A spreadsheet");
    expect(sourceLine(p("headerless", { hasHeader: false }))).toBe("A spreadsheet without a header row");
    expect(sourceLine(p("inkpost"))).toBe("Looks like a Inkpost export");
    const cases: [RestorePreview, Record<string, string>, string, string][] = [
      [p("kestrelwing", { fileAudiences: ["VIP"] }), {}, "file", "kestrelwing import"],
      [p("inkpost", { fileAudiences: ["VIP"] }), { 0: "email", 1: "audience" }, "file", "Inkpost import"],
      [p("generic"), { 0: "email", 1: "audience" }, "new", "Imported contacts"],
      [p("headerless", { fileAudiences: ["VIP"] }), { 0: "email" }, "new", "Imported contacts"],
    ];
    for (const [preview, mapping, destination, name] of cases)
      expect(restoreDefaults(preview, mapping)).toEqual({ destination, newAudience: name });
    expect(fileAudiencesHint(["a", "b", "c", "d"])).toBe("The file names a, b, c, d.");
    expect(fileAudiencesHint(["a", "b", "c", "d", "e"])).toBe("The file names a, b, c, d….");
    expect(backupSubtitle(null)).toBe("Download your audiences, or bring contacts in from another service.");
    expect(backupSubtitle({ totalContacts: 1, audiences: [{}] })).toBe(
      "1 contact across 1 audience. Download them, or bring contacts in from another service.",
    );
  });
});

describe("contact files", () => {
  it("writes the example CSV byte for byte, quoting where needed", () => {
    expect(exampleCsv([])).toBe(
      "name,email,audience\nMaya Lindqvist,maya@example.com,All subscribers\nTomás Okafor,tomas@example.com,All subscribers\nPriya Raman,priya@example.com,All subscribers\n",
    );
    expect(exampleCsv([{ name: 'Say "hi", all' }, { name: "B" }])).toBe(
      'name,email,audience\nMaya Lindqvist,maya@example.com,"Say ""hi"", all"\nTomás Okafor,tomas@example.com,B\nPriya Raman,priya@example.com,"Say ""hi"", all"\n',
    );
  });

  it("takes only a safe last component from Content-Disposition", () => {
    const cases: [string | null, string | null][] = [
      ['attachment; filename="../x.csv"', "x.csv"],
      ['attachment; filename="a\\b\\c.vcf"', "c.vcf"],
      ["attachment; filename=plain.csv", "plain.csv"],
      ['attachment; filename="ev\u0007il\n.csv"', "evil.csv"],
      ['attachment; filename="../"', null],
      ['attachment; filename=".."', null],
      ["attachment", null],
      [null, null],
    ];
    for (const [header, name] of cases) expect(dispositionFileName(header), String(header)).toBe(name);
    expect(datedExportName("csv", new Date("2026-03-03T23:30:00Z"))).toBe("kestrelwing-contacts-2026-03-03.csv");
  });
});

describe("contact colours, initials, dates and keys", () => {
  it("colours audiences by count and avatars by place in the list", () => {
    expect([0, 5, 6, 13].map(audienceColor)).toEqual(["#1795cf", "#0891b2", "#1795cf", "#6d4ff0"]);
    expect(avatarColor(25, 0)).toBe("#6d4ff0");
    expect(avatarColor(0, 7)).toBe("#6d4ff0");
    expect(avatarColor(50, 4)).toBe("#1795cf");
    const cases: [string, string][] = [
      ["ann lee", "AL"],
      ["  Ann   Marie Lee ", "AM"],
      ["cher", "CH"],
      ["x", "X"],
      ["", ""],
      ["émile zola", "ÉZ"],
    ];
    for (const [name, initials] of cases) expect(avatarInitials(name), name).toBe(initials);
  });

  it("shows the added date with the year only in another year", () => {
    const now = new Date(2026, 5, 1);
    expect(addedDate(new Date(2026, 2, 3, 12).toISOString(), now)).toBe("Mar 03");
    expect(addedDate(new Date(2024, 11, 25, 12).toISOString(), now)).toBe("Dec 25, 2024");
    expect(addedDate("not a date", now)).toBe("");
    expect(addedDate(null, now)).toBe("");
  });

  it("moves the roving focus with arrows, Home, End, j and k", () => {
    const cases: [string, number, number | null][] = [
      ["ArrowDown", 0, 1],
      ["j", 4, 4],
      ["ArrowUp", 0, 0],
      ["k", 3, 2],
      ["Home", 3, 0],
      ["End", 0, 4],
      ["x", 1, null],
    ];
    for (const [key, from, to] of cases) expect(rowKeyTarget(key, from, 5), key).toBe(to);
    expect(rowKeyTarget("ArrowDown", 0, 0)).toBeNull();
  });
});
