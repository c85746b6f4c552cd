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
  const text = lookupText(key) ?? key;
  if (!values) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.hasOwn(values, name) ? String(values[name]) : whole,
  );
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

/** Fallbacks of keys built from run-time values: prefix → what shows when the table lacks the key. */
const BUILT_KEY_FALLBACKS: Readonly<Record<string, (value: string) => string | null>> = {
  "status.": (value) => value,
  "update.managed.": () => translate("update.managed.unknown"),
  "safety.file.active.": () => translate("safety.file.active.other"),
  "safety.file.reason.": () => translate("safety.file.reason.failed"),
  "recurring.weekday.": () => "",
};

/** The text of prefix + value, else the prefix's fallback (null where the caller decides). */
export function builtKeyText(prefix: string, value: string | null | undefined): string | null {
  const v = value ?? (prefix === "safety.file.reason." ? "failed" : "");
  return lookupText(prefix + v) ?? BUILT_KEY_FALLBACKS[prefix]?.(v) ?? null;
}
