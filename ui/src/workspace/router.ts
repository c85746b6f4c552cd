// The workspace screens' in-app router: a small store of the in-app location (href) and its
// history. Contacts paths stay in the page and mirror their query in the window's address; web,
// mail and phone links open with the desktop's handler; other paths of the web app open in the
// browser. Also the URL-backed state of one query parameter, and the codecs it reads with.
import { useCallback, useState } from "react";
import { create } from "zustand";
import { appPathTarget } from "../app/linkInterceptor";
import { openUrl, webAppUrl } from "../engine/client";

export const ROUTER_START = "/contacts";
export const ROUTER_HISTORY = 50;

export interface RouterEnv {
  openUrl(url: string): Promise<void>;
  webAppUrl(path: string): Promise<string>;
}

const defaultEnv: RouterEnv = { openUrl, webAppUrl };
let env: RouterEnv = defaultEnv;

/** Tests hand in their own opener; null restores the desktop's. */
export function setRouterEnv(next: RouterEnv | null): void {
  env = next ?? defaultEnv;
}

const OUTSIDE = /^(?:https?|mailto|tel):/i;

export const isContactsPath = (path: string) =>
  path === "/contacts" ||
  path.startsWith("/contacts?") ||
  path.startsWith("/contacts/") ||
  path.startsWith("/contacts#");

/** The window's query string becomes the path's query; its pathname stays, its hash goes. */
function mirrorQuery(path: string): void {
  if (typeof window === "undefined") return;
  const q = new URL(path, "http://page.invalid").search;
  const { pathname } = window.location;
  window.history.replaceState(window.history.state, "", `${pathname}${q}`);
}

interface RouterState {
  href: string;
  history: string[];
}

export const useContactsRouterState = create<RouterState>()(() => ({ href: ROUTER_START, history: [] }));

function navigate(path: string, replace: boolean): void {
  const rewritten = appPathTarget(path).path;
  if (OUTSIDE.test(rewritten)) {
    void env.openUrl(rewritten).catch(() => {});
    return;
  }
  if (!rewritten.startsWith("/")) return;
  if (!isContactsPath(rewritten)) {
    void env
      .webAppUrl(rewritten)
      .then((url) => env.openUrl(url))
      .catch(() => {});
    return;
  }
  const { href, history } = useContactsRouterState.getState();
  if (rewritten === href) return;
  mirrorQuery(rewritten);
  useContactsRouterState.setState({
    href: rewritten,
    history: replace ? history : [...history, href].slice(-ROUTER_HISTORY),
  });
}

const nothing = () => {};

/** The router the workspace screens use, and the link interceptor hands in-app paths to. */
export const ContactsRouter = {
  push: (path: string) => navigate(path, false),
  replace: (path: string) => navigate(path, true),
  back(): void {
    const { history } = useContactsRouterState.getState();
    const last = history.at(-1);
    if (last === undefined) return;
    mirrorQuery(last);
    useContactsRouterState.setState({ href: last, history: history.slice(0, -1) });
  },
  forward: nothing,
  refresh: nothing,
  prefetch: nothing,
  href: () => useContactsRouterState.getState().href,
  pathname: () => splitHref(useContactsRouterState.getState().href).pathname,
  query: () => splitHref(useContactsRouterState.getState().href).query,
  /** Back to the start (a test's fresh page). */
  reset: () => useContactsRouterState.setState({ href: ROUTER_START, history: [] }),
};

export function splitHref(href: string): { pathname: string; query: URLSearchParams } {
  const url = new URL(href, "http://page.invalid");
  return { pathname: url.pathname, query: url.searchParams };
}

/** The router's pathname, following it. */
export function useRouterPathname(): string {
  return useContactsRouterState((s) => splitHref(s.href).pathname);
}

/** A codec reads a parameter's text (null: refused) and writes a value back. */
export interface ParamCodec<T> {
  parse(text: string): T | null;
  format(value: T): string;
}

export const codecs = {
  oneOf: <T extends string>(values: readonly T[]): ParamCodec<T> => ({
    parse: (t) => ((values as readonly string[]).includes(t) ? (t as T) : null),
    format: (v) => v,
  }),
  page: {
    parse: (t: string) => (/^\d+$/.test(t) && Number(t) >= 1 && Number(t) <= 100000 ? Number(t) : null),
    format: (v: number) => String(v),
  } satisfies ParamCodec<number>,
  search: { parse: (t: string) => t.slice(0, 200), format: (v: string) => v } satisfies ParamCodec<string>,
  id: {
    parse: (t: string) => {
      const v = t.trim();
      return v !== "" && v.length <= 128 ? v : null;
    },
    format: (v: string) => v,
  } satisfies ParamCodec<string>,
};

/** The parameter's text where the value starts from: the window's query when it shows the router's page, else the router's href. */
function sourceQuery(): URLSearchParams {
  const { pathname, query } = splitHref(useContactsRouterState.getState().href);
  if (typeof window !== "undefined" && window.location.pathname === pathname)
    return new URLSearchParams(window.location.search);
  return query;
}

/** The parameter's trimmed value, read once, or null. */
export function initialParam(key: string): string | null {
  const v = sourceQuery().get(key)?.trim();
  return v ? v : null;
}

/** Reads a parameter's value through its codec; a missing or refused value gives the default. */
export function readParam<T>(key: string, fallback: T, codec: ParamCodec<T>): T {
  const text = sourceQuery().get(key);
  if (text === null) return fallback;
  const v = codec.parse(text);
  return v === null ? fallback : v;
}

/** Writes a parameter into the window's query in place; the default, null or "" removes it. */
export function writeParam<T>(key: string, value: T | null, fallback: T, codec: ParamCodec<T>): void {
  if (typeof window === "undefined") return;
  const params = new URLSearchParams(window.location.search);
  const text = value === null ? "" : codec.format(value);
  if (value === null || value === fallback || text === "") params.delete(key);
  else params.set(key, text);
  const q = params.toString();
  // The state object is the page's own: keys the web app router kept in it are dropped.
  window.history.replaceState(null, "", `${window.location.pathname}${q ? `?${q}` : ""}${window.location.hash}`);
}

/** State that mirrors one query parameter of the window's address. */
export function useUrlParam<T>(key: string, fallback: T, codec: ParamCodec<T>): [T, (value: T | null) => void] {
  const [value, setValue] = useState<T>(() => readParam(key, fallback, codec));
  const set = useCallback(
    (next: T | null) => {
      writeParam(key, next, fallback, codec);
      setValue(next === null || next === "" ? fallback : next);
    },
    [key, fallback, codec],
  );
  return [value, set];
}

/** `UrlParam` as the screens name it. */
export const UrlParam = useUrlParam;
