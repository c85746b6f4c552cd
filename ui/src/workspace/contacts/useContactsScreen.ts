// The People tab's state without its table: the typed search, the selection, the open dialog,
// the focused row and how often the list was asked again (a reducer: each step a plain function
// of the last), what each step does to the address's parameters, and what follows from them with
// the loaded page and audiences. The screen renders this; the tests drive the steps and the view
// without rendering.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useReducer } from "react";
import { toggledInSet } from "../../app/stored";
import { useKeptAnswer, workspaceKeys, workspaceQueries, type ContactsLoad } from "../queries";
import { codecs, UrlParam } from "../router";
import type { Audience, Contact, ContactsPage, LinkFilter } from "./api";
import { COMPANY_COLUMN_MIN, LINKED_BY_COLUMN_MIN, PAGE_SIZE, SEARCH_SETTLE_MS } from "./rules";

export type ContactsDialog =
  | { kind: "add" }
  | { kind: "import" }
  | { kind: "pick"; mode: "add" | "remove" }
  | { kind: "audience"; audience: Audience | null }
  | { kind: "deleteAudience"; audience: Audience }
  | { kind: "delete"; contacts: Contact[] }
  | null;

export interface ContactsScreenState {
  /** The search box's text; it applies once typing settles. */
  search: string;
  selected: ReadonlySet<string>;
  dialog: ContactsDialog;
  focusRow: number;
  /** Counts the loads asked again with the same parameters. */
  reload: number;
}

export const initialContactsScreen = (q: string): ContactsScreenState => ({
  search: q,
  selected: new Set(),
  dialog: null,
  focusRow: 0,
  reload: 0,
});

/** The address's parameters of the tab: the audience ("" for everyone), the page, the search, the open contact. */
export interface ContactsParams {
  audienceId: string;
  page: number;
  q: string;
  openId: string;
  link: LinkFilter | "";
}

/** What a step does to the parameters: a missing one stays, null puts it back to its default. */
export type ParamsPatch = { [K in keyof ContactsParams]?: ContactsParams[K] | null };

export type ContactsAction =
  | { type: "type"; text: string }
  /** The typed search settled: it applies from page 1. */
  | { type: "searched" }
  | { type: "audience"; id: string | null }
  | { type: "link"; link: LinkFilter | null }
  | { type: "page"; page: number }
  | { type: "toggle"; id: string }
  /** The header's box: every contact of the page, or none when all of them are selected. */
  | { type: "selectPage"; ids: string[] }
  | { type: "clearSelection" }
  | { type: "dialog"; dialog: ContactsDialog }
  | { type: "open"; id: string | null; row?: number }
  | { type: "focus"; row: number }
  /** Ask the list again; from page 1 when `toFirst`. */
  | { type: "again"; toFirst?: boolean }
  /** The audiences answer no longer names the chosen one: back to everyone, page 1. */
  | { type: "audienceGone" }
  /** A page answer says the list ends before the page asked. */
  | { type: "pastTheEnd"; last: number }
  | { type: "added"; status: string; keepFilter: boolean }
  | { type: "imported"; status: string | null }
  /** Contacts moved between audiences, or an audience saved. */
  | { type: "changed"; status: string }
  /** `chosen`: the audience the list shows. */
  | { type: "audienceDeleted"; status: string; chosen: boolean }
  | { type: "contactsDeleted"; status: string };

const NONE: ReadonlySet<string> = new Set();
const reloaded = (s: ContactsScreenState): ContactsScreenState => ({ ...s, reload: s.reload + 1 });
/** A dialog's outcome: it closes and the list is asked again. */
const done = (s: ContactsScreenState): ContactsScreenState => ({ ...reloaded(s), dialog: null });

export function contactsReducer(state: ContactsScreenState, action: ContactsAction): ContactsScreenState {
  switch (action.type) {
    case "type":
      return { ...state, search: action.text };
    case "searched":
    case "audience":
    case "link":
    case "clearSelection":
      return { ...state, selected: NONE };
    case "toggle":
      return { ...state, selected: toggledInSet(state.selected, action.id) };
    case "selectPage":
      return {
        ...state,
        selected:
          action.ids.length > 0 && action.ids.every((id) => state.selected.has(id)) ? NONE : new Set(action.ids),
      };
    case "dialog":
      return { ...state, dialog: action.dialog };
    case "open":
      return action.row === undefined ? state : { ...state, focusRow: action.row };
    case "focus":
      return { ...state, focusRow: action.row };
    case "again":
    case "audienceGone":
      return reloaded(state);
    case "added":
    case "changed":
      return done(state);
    case "imported":
      return action.status === null ? { ...state, dialog: null } : done(state);
    case "audienceDeleted":
      return action.chosen ? { ...done(state), selected: NONE } : done(state);
    case "contactsDeleted":
      return { ...done(state), selected: NONE };
    default:
      return state;
  }
}

/** What a step does to the address; `search` is the search box's text when it is taken. */
export function paramsAfter(action: ContactsAction, search = ""): ParamsPatch {
  switch (action.type) {
    case "searched":
      return { q: search.trim(), page: null };
    case "audience":
      return { audienceId: action.id, page: null };
    case "link":
      return { link: action.link, page: null };
    case "page":
      return { page: action.page <= 1 ? null : action.page };
    case "open":
      return { openId: action.id };
    case "again":
      return action.toFirst ? { page: null } : {};
    case "audienceGone":
      return { audienceId: null, page: null };
    case "pastTheEnd":
      return { page: action.last };
    case "added":
      return action.keepFilter ? { page: null } : { audienceId: null, page: null };
    case "imported":
      return action.status === null ? {} : { page: null };
    case "audienceDeleted":
      return action.chosen ? { audienceId: null, page: null } : {};
    case "contactsDeleted":
      return { openId: null, page: null };
    default:
      return {};
  }
}

/** The status line a step shows, if any. */
export const statusOf = (action: ContactsAction): string | null =>
  "status" in action && typeof action.status === "string" ? action.status : null;

/** The chosen audience is one the answer no longer names. */
export const audienceGone = (audiences: readonly Audience[], audienceId: string): boolean =>
  audienceId !== "" && !audiences.some((a) => a.id === audienceId);

/** The last page when a page answer says the list ends before `page`; null when it does not. */
export const lastPageBefore = (page: number, answer: Pick<ContactsPage, "totalPages">): number | null => {
  const last = Math.max(1, answer.totalPages);
  return page > last ? last : null;
};

/** The open contact must be on the loaded page; false while nothing loaded. */
export const drawerLeftPage = (data: Pick<ContactsPage, "items"> | null, openId: string): boolean =>
  data !== null && openId !== "" && !data.items.some((c) => c.id === openId);

export interface ContactsReads {
  audiences: { list: Audience[]; totalContacts: number } | null;
  data: ContactsPage | null;
  failed: boolean;
}

const NO_CONTACTS: Contact[] = [];

/** What the tab shows from its state, its parameters, its reads and the content's width. */
export function contactsView(state: ContactsScreenState, params: ContactsParams, reads: ContactsReads, width: number) {
  const { data, audiences } = reads;
  const items = data?.items ?? NO_CONTACTS;
  const { selected } = state;
  const allOnPage = items.length > 0 && items.every((c) => selected.has(c.id));
  return {
    items,
    openContact: params.openId === "" ? null : (items.find((c) => c.id === params.openId) ?? null),
    audience: audiences?.list.find((a) => a.id === params.audienceId) ?? null,
    selectedContacts: items.filter((c) => selected.has(c.id)),
    allOnPage,
    someOnPage: items.some((c) => selected.has(c.id)),
    /** The row that takes the tab key. */
    tabRow: Math.min(state.focusRow, items.length - 1),
    showCompany: width >= COMPANY_COLUMN_MIN,
    showLinkedBy: width >= LINKED_BY_COLUMN_MIN,
    offset: ((data?.page ?? params.page) - 1) * PAGE_SIZE,
    totalPages: data?.totalPages ?? 0,
  };
}

const linkCodec = codecs.oneOf<LinkFilter | "">(["linked", "unlinked"]);

/** The address's parameters of the tab, each with its setter. */
function useContactsParams() {
  const [audienceId, setAudienceId] = UrlParam<string>("audience", "", codecs.id);
  const [page, setPage] = UrlParam<number>("page", 1, codecs.page);
  const [q, setQ] = UrlParam<string>("q", "", codecs.search);
  const [openId, setOpenId] = UrlParam<string>("open", "", codecs.id);
  const [link, setLink] = UrlParam<LinkFilter | "">("link", "", linkCodec);
  const params: ContactsParams = { audienceId, page, q, openId, link };
  const apply = (patch: ParamsPatch) => {
    if (patch.audienceId !== undefined) setAudienceId(patch.audienceId);
    if (patch.page !== undefined) setPage(patch.page);
    if (patch.q !== undefined) setQ(patch.q);
    if (patch.openId !== undefined) setOpenId(patch.openId);
    if (patch.link !== undefined) setLink(patch.link);
  };
  return { params, apply };
}

/**
 * The tab's state, its two reads and the steps that change them. One load asks the audiences and
 * the page together and drops the load before; the last answers stay while the next load goes.
 */
export function useContactsScreen(width: number, showStatus: (text: string) => void) {
  const { params, apply } = useContactsParams();
  const [state, dispatch] = useReducer(contactsReducer, params.q, initialContactsScreen);
  const act = (action: ContactsAction) => {
    dispatch(action);
    apply(paramsAfter(action, state.search));
    const status = statusOf(action);
    if (status !== null) showStatus(status);
  };

  const { audienceId, q, link, page } = params;
  const load: ContactsLoad = { audienceId, q, link, page, reload: state.reload };
  const audiencesRead = useQuery(workspaceQueries.contactsAudiences(load));
  const pageRead = useQuery(workspaceQueries.contactsPage(load));
  const audiences = useKeptAnswer(audiencesRead).data;
  const list = useKeptAnswer(pageRead);
  const reads: ContactsReads = { audiences, data: list.data, failed: list.error !== null };
  const queryClient = useQueryClient();
  /** A contact the drawer saved, in place on the page that shows it. */
  const changed = (c: Contact) =>
    queryClient.setQueryData(workspaceKeys.contactsPage(load), (d: ContactsPage | undefined) =>
      d ? { ...d, items: d.items.map((x) => (x.id === c.id ? c : x)) } : d,
    );

  // The answers of this load may send it elsewhere: back to everyone, or to the last page.
  const freshAudiences = audiencesRead.data;
  const freshPage = pageRead.data;
  useEffect(() => {
    if (freshAudiences && audienceGone(freshAudiences.list, params.audienceId)) act({ type: "audienceGone" });
    // The answer decides once, with the parameters of its load.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [freshAudiences]);
  useEffect(() => {
    const last = freshPage ? lastPageBefore(params.page, freshPage) : null;
    if (last !== null) act({ type: "pastTheEnd", last });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [freshPage]);
  // The drawer closes when its contact is not on the loaded page.
  useEffect(() => {
    if (drawerLeftPage(list.data, params.openId)) act({ type: "open", id: null });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [list.data, params.openId]);
  // The search applies after 200 ms of quiet.
  useEffect(() => {
    if (state.search.trim() === params.q) return;
    const t = setTimeout(() => act({ type: "searched" }), SEARCH_SETTLE_MS);
    return () => clearTimeout(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [state.search, params.q]);

  return { params, state, reads, view: contactsView(state, params, reads, width), act, changed };
}
