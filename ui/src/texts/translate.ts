import { addTexts } from "./table";
import type { KeysOfAny, TextNamespaces } from "./textKeys";
import { UiTexts, type TextKey } from "./uiTexts";

const PLACEHOLDER = /\{(\w+)\}/g;

/** The key's text or null; for keys built from engine or service values, whose caller has a fallback. */
export function lookupText(key: string): string | null {
  return Object.hasOwn(UiTexts, key) ? UiTexts[key as TextKey] : null;
}

/**
 * The key's text with the given values filled in. A placeholder without a value stays as written,
 * so a missing value shows up on screen rather than vanishing.
 */
export function translate(key: TextKey, values?: Record<string, unknown>): string {
  return fill(key, values);
}

function fill(key: string, values?: Record<string, unknown>): string {
  const text = lookupText(key) ?? key;
  if (!values) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.hasOwn(values, name) ? String(values[name]) : whole,
  );
}

/** `translate` over the first chunk's keys and those of the given tables. */
export type Translate<T extends TextNamespaces> = (
  key: TextKey | KeysOfAny<T>,
  values?: Record<string, unknown>,
) => string;

/**
 * The `t` of a screen that loads as a chunk of its own: adds the screen's tables (a key already
 * there keeps its text) and translates their keys and the first chunk's. A module that makes its
 * `t` with this carries its tables in its chunk, so a key cannot be said before its table is loaded.
 */
export function textsOf<const T extends readonly TextNamespaces[]>(...tables: T): Translate<T[number]> {
  for (const t of tables) addTexts(t);
  return fill;
}

/**
 * The `t` of a screen whose texts sit under one namespace and are said by their key within it:
 * adds the texts under the namespace (a key already there keeps its text) when the module that
 * makes the `t` loads.
 */
export function textsUnder<const T extends Readonly<Record<string, string>>>(namespace: string, texts: T) {
  addTexts({ [namespace]: texts });
  return (key: keyof T & string, values?: Record<string, unknown>): string => fill(`${namespace}.${key}`, values);
}

/** A sentence an engine result carries: its phrases are text keys, its args literal values. */
export interface Sentence {
  key: string;
  args?: Record<string, unknown> | null;
  phrases?: Record<string, string> | null;
}

export function renderSentence(sentence: Sentence): string {
  const { args, phrases } = sentence;
  return (lookupText(sentence.key) ?? sentence.key).replace(PLACEHOLDER, (whole, name: string) => {
    if (phrases && Object.hasOwn(phrases, name)) return lookupText(phrases[name]) ?? phrases[name];
    if (args && Object.hasOwn(args, name)) return String(args[name]);
    return whole;
  });
}

/**
 * Fallbacks of keys built from run-time values: prefix → what shows when the table lacks the key.
 * The callers are screens that carry these keys' tables (settings, mail).
 */
const BUILT_KEY_FALLBACKS: Readonly<Record<string, (value: string) => string | null>> = {
  "status.": (value) => value,
  "update.managed.": () => fill("update.managed.unknown"),
  "safety.file.active.": () => fill("safety.file.active.other"),
  "safety.file.reason.": () => fill("safety.file.reason.failed"),
  "recurring.weekday.": () => "",
};

/** The text of prefix + value, else the prefix's fallback (null where the caller decides). */
export function builtKeyText(prefix: string, value: string | null | undefined): string | null {
  const v = value ?? (prefix === "safety.file.reason." ? "failed" : "");
  return lookupText(prefix + v) ?? BUILT_KEY_FALLBACKS[prefix]?.(v) ?? null;
}
