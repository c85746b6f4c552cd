import { describe, expect, it } from "vitest";
import type { TextNamespaces } from "../src/texts/textKeys";
import { textsOf } from "../src/texts/translate";
import "../src/texts/uiTexts.companies";
import "../src/texts/uiTexts.workspace";

// Every other table loads first, as it may on the page: a workspace key must still say its own text.
const TABLES = import.meta.glob<Record<string, TextNamespaces>>("../src/texts/tables/*.ts", { eager: true });
textsOf(...Object.values(TABLES).flatMap((m) => Object.values(m)));
const agent = await import("../src/workspace/agent/texts");
const ai = await import("../src/workspace/ai/texts");
const contacts = await import("../src/workspace/contacts/texts");
const personalized = await import("../src/workspace/personalized/texts");

const FOLDERS: [string, Readonly<Record<string, string>>, (key: never, values?: Record<string, unknown>) => string][] =
  [
    ["agent", agent.TEXTS_WS_AGENT, agent.t],
    ["ai", ai.TEXTS_WS_AI, ai.t],
    ["contacts", contacts.TEXTS_WS_CONTACTS, contacts.t],
    ["personalized", personalized.TEXTS_WS_PERSONALIZED, personalized.t],
  ];

describe("workspace screens' texts", () => {
  it.each(FOLDERS)("%s: every key says its own text, plain, with well-formed placeholders", (_, table, t) => {
    const say = t as (key: string, values?: Record<string, unknown>) => string;
    for (const [key, text] of Object.entries(table)) {
      expect(key).toMatch(/^[a-zA-Z]+(\.[a-zA-Z0-9_]+)+$/);
      expect(say(key), key).toBe(text);
      expect(text, key).not.toMatch(/<[a-z/]/i);
      expect(text.replace(/\{\w+\}/g, ""), key).not.toMatch(/[{}]/);
    }
  });

  it.each<[string, string, Record<string, unknown>, string]>([
    ["contacts", "list.page", { page: 2, totalPages: 9 }, "Page 2 / 9"],
    ["contacts", "backup.allContacts", { totalContacts: "1,204" }, "All contacts (1,204)"],
    ["personalized", "company.nobodyLinked", { name: "Acme" }, "Nobody at Acme is linked yet."],
    ["ai", "company.missing", { fields: "logo, city" }, " · missing: logo, city"],
    ["agent", "templates.ofYourOwn", { count: 3, custom: 10 }, "3 of 10 of your own"],
  ])("%s: %s fills its values", (folder, key, values, text) => {
    const t = FOLDERS.find(([name]) => name === folder)![2] as (
      key: string,
      values?: Record<string, unknown>,
    ) => string;
    expect(t(key, values)).toBe(text);
  });
});
