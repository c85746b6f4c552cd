// The recurring tab's own screen state: the filter, the selected send, the open editor and the flash.
import { create } from "zustand";
import type { Filter } from "./rules";

export type EditorState = null | { mode: "new" } | { mode: "edit"; id: string };

export interface RecurringScreen {
  filter: Filter;
  selectedId: string | null;
  editor: EditorState;
  /** A leading "!" marks an error. */
  flash: string | null;
  set(fields: Partial<Omit<RecurringScreen, "set" | "reset">>): void;
  /** What a change of account clears. */
  reset(): void;
}

export const useRecurringScreen = create<RecurringScreen>()((set) => ({
  filter: "all",
  selectedId: null,
  editor: null,
  flash: null,
  set: (fields) => set(fields),
  reset: () => set({ selectedId: null, editor: null, flash: null }),
}));
