// The People tab's state without the tab: the reducer's steps, what each does to the address, the
// rules the loads' answers apply, and the view that follows.
import { describe, expect, it } from "vitest";
import type { Audience, Contact, ContactsPage } from "../src/workspace/contacts/api";
import { COMPANY_COLUMN_MIN, LINKED_BY_COLUMN_MIN, PAGE_SIZE } from "../src/workspace/contacts/rules";
import {
  audienceGone,
  contactsReducer,
  contactsView,
  drawerLeftPage,
  initialContactsScreen,
  lastPageBefore,
  paramsAfter,
  statusOf,
  type ContactsAction,
  type ContactsParams,
  type ContactsScreenState,
  type ParamsPatch,
} from "../src/workspace/contacts/useContactsScreen";

/** The view and the rules read a contact's id only. */
const contact = (id: string) => ({ id }) as Contact;

const AUDIENCE: Audience = { id: "au1", name: "Subscribers", color: "#1795cf", count: 2 } as Audience;

const pageOf = (ids: string[], more: Partial<ContactsPage> = {}): ContactsPage =>
  ({
    items: ids.map(contact),
    total: ids.length,
    page: 1,
    totalPages: 1,
    totalAll: ids.length,
    linkedAll: 0,
    linkCounts: { all: ids.length, linked: 0, unlinked: ids.length },
    ...more,
  }) as ContactsPage;

const PARAMS: ContactsParams = { audienceId: "au1", page: 3, q: "", openId: "", link: "" };

const run = (from: ContactsScreenState, ...actions: ContactsAction[]) => actions.reduce(contactsReducer, from);
const start = initialContactsScreen("");
/** Two contacts selected, one of them from another page, and a dialog open. */
const busy: ContactsScreenState = {
  ...start,
  selected: new Set(["a", "elsewhere"]),
  dialog: { kind: "pick", mode: "add" },
};

describe("the tab's steps", () => {
  it.each<[string, ContactsAction, ParamsPatch]>([
    ["a settled search", { type: "searched" }, { q: "pap", page: null }],
    ["another audience", { type: "audience", id: "au2" }, { audienceId: "au2", page: null }],
    ["everyone", { type: "audience", id: null }, { audienceId: null, page: null }],
    ["another company link", { type: "link", link: "linked" }, { link: "linked", page: null }],
  ])("%s goes back to page 1 and drops the selection, other pages' too", (_, action, patch) => {
    expect(paramsAfter(action, "  pap ")).toEqual(patch);
    expect(contactsReducer(busy, action).selected.size).toBe(0);
  });

  it("keeps the selection across pages, and writes page 1 as no page", () => {
    expect(contactsReducer(busy, { type: "page", page: 4 }).selected).toBe(busy.selected);
    expect(paramsAfter({ type: "page", page: 4 })).toEqual({ page: 4 });
    expect(paramsAfter({ type: "page", page: 1 })).toEqual({ page: null });
    expect(paramsAfter({ type: "page", page: 0 })).toEqual({ page: null });
  });

  it("selects the whole page in place of the selection, and clears it when all of the page is in it", () => {
    const page = ["a", "b"];
    const once = run(busy, { type: "selectPage", ids: page });
    expect([...once.selected]).toEqual(page);
    expect(run(once, { type: "selectPage", ids: page }).selected.size).toBe(0);
    expect(run(busy, { type: "selectPage", ids: [] }).selected.size).toBe(0);
    expect([
      ...run(start, { type: "toggle", id: "a" }, { type: "toggle", id: "b" }, { type: "toggle", id: "a" }).selected,
    ]).toEqual(["b"]);
  });

  it("moves the focus with a click on a row but not with Enter", () => {
    expect(run(start, { type: "open", id: "b", row: 1 }).focusRow).toBe(1);
    expect(run({ ...start, focusRow: 2 }, { type: "open", id: "b" }).focusRow).toBe(2);
    expect(paramsAfter({ type: "open", id: null })).toEqual({ openId: null });
  });

  // [step, dialog closes, list asked again, selection dropped, address]
  it.each<[string, ContactsAction, boolean, boolean, boolean, ParamsPatch]>([
    ["Try again", { type: "again" }, false, true, false, {}],
    ["asked again from page 1", { type: "again", toFirst: true }, false, true, false, { page: null }],
    ["the audience is gone", { type: "audienceGone" }, false, true, false, { audienceId: null, page: null }],
    ["a page past the end", { type: "pastTheEnd", last: 2 }, false, false, false, { page: 2 }],
    ["added, filter kept", { type: "added", status: "Added.", keepFilter: true }, true, true, false, { page: null }],
    [
      "added elsewhere",
      { type: "added", status: "Added.", keepFilter: false },
      true,
      true,
      false,
      { audienceId: null, page: null },
    ],
    ["import closed", { type: "imported", status: null }, true, false, false, {}],
    ["imported", { type: "imported", status: "3 imported." }, true, true, false, { page: null }],
    ["moved between audiences", { type: "changed", status: "2 added." }, true, true, false, {}],
    ["another audience deleted", { type: "audienceDeleted", status: "Deleted.", chosen: false }, true, true, false, {}],
    [
      "the shown audience deleted",
      { type: "audienceDeleted", status: "Deleted.", chosen: true },
      true,
      true,
      true,
      { audienceId: null, page: null },
    ],
    [
      "contacts deleted",
      { type: "contactsDeleted", status: "2 contacts deleted." },
      true,
      true,
      true,
      { openId: null, page: null },
    ],
  ])("%s", (_, action, closes, reloads, drops, patch) => {
    const next = contactsReducer(busy, action);
    expect(next.dialog === null).toBe(closes);
    expect(next.reload).toBe(busy.reload + (reloads ? 1 : 0));
    expect(next.selected.size === 0).toBe(drops);
    expect(paramsAfter(action)).toEqual(patch);
  });

  it("shows a dialog's outcome in the status line, and nothing for a closed import", () => {
    expect(statusOf({ type: "changed", status: "2 added." })).toBe("2 added.");
    expect(statusOf({ type: "imported", status: null })).toBeNull();
    expect(statusOf({ type: "again" })).toBeNull();
  });
});

describe("what the answers decide", () => {
  it("leaves an audience the answer no longer names, and never everyone", () => {
    expect(audienceGone([AUDIENCE], "au1")).toBe(false);
    expect(audienceGone([AUDIENCE], "gone")).toBe(true);
    expect(audienceGone([], "")).toBe(false);
  });

  it.each<[number, number, number | null]>([
    [9, 3, 3],
    [3, 3, null],
    [2, 0, 1],
    [1, 0, null],
  ])("page %d of %d goes to %s", (page, totalPages, last) => {
    expect(lastPageBefore(page, { totalPages })).toBe(last);
  });

  it("closes the drawer only when a loaded page lacks its contact", () => {
    expect(drawerLeftPage(null, "b")).toBe(false);
    expect(drawerLeftPage(pageOf(["a"]), "")).toBe(false);
    expect(drawerLeftPage(pageOf(["a", "b"]), "b")).toBe(false);
    expect(drawerLeftPage(pageOf(["a"]), "b")).toBe(true);
  });
});

describe("the tab's view", () => {
  const reads = {
    audiences: { list: [AUDIENCE], totalContacts: 2 },
    data: pageOf(["a", "b"], { page: 2 }),
    failed: false,
  };

  it("numbers from the answer's page, keeps the tab on a row that exists and finds the open contact", () => {
    const view = contactsView({ ...start, focusRow: 5 }, { ...PARAMS, openId: "b" }, reads, 0);
    expect(view.offset).toBe(PAGE_SIZE);
    expect(view.tabRow).toBe(1);
    expect(view.openContact?.id).toBe("b");
    expect(view.audience).toBe(AUDIENCE);
    expect(contactsView(start, { ...PARAMS, openId: "z" }, reads, 0).openContact).toBeNull();
    // Before any answer, the address's page numbers the rows.
    expect(contactsView(start, PARAMS, { ...reads, data: null }, 0).offset).toBe(2 * PAGE_SIZE);
  });

  it("marks the page's box all, some or none", () => {
    const marks = (ids: string[]) => {
      const v = contactsView({ ...start, selected: new Set(ids) }, PARAMS, reads, 0);
      return [v.allOnPage, v.someOnPage, v.selectedContacts.map((c) => c.id)];
    };
    expect(marks(["a", "b"])).toEqual([true, true, ["a", "b"]]);
    expect(marks(["b", "elsewhere"])).toEqual([false, true, ["b"]]);
    expect(marks(["elsewhere"])).toEqual([false, false, []]);
    expect(contactsView(start, PARAMS, { ...reads, data: pageOf([]) }, 0).allOnPage).toBe(false);
  });

  it.each<[number, boolean, boolean]>([
    [COMPANY_COLUMN_MIN - 1, false, false],
    [COMPANY_COLUMN_MIN, true, false],
    [LINKED_BY_COLUMN_MIN, true, true],
  ])("at %d px shows Company %s and Linked by %s", (width, company, linkedBy) => {
    const view = contactsView(start, PARAMS, reads, width);
    expect([view.showCompany, view.showLinkedBy]).toEqual([company, linkedBy]);
  });
});
