/** A text table: namespace → key → text. */
export type TextNamespaces = Record<string, Record<string, string>>;

/** Every "namespace.key" of a text table, as a union of literal types. */
export type KeysOf<T extends TextNamespaces> = { [NS in keyof T & string]: `${NS}.${keyof T[NS] & string}` }[keyof T &
  string];

/** Every "namespace.key" of any of the given tables. */
export type KeysOfAny<T extends TextNamespaces> = T extends TextNamespaces ? KeysOf<T> : never;
