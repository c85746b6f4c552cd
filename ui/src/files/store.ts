// The files view's own small state, apart from AppStore: the kind shown, the search field, the
// picked file and the view's flash ("!" marks an error).
import { create } from "zustand";
import type { FileKind } from "../engine/contract";

export interface FilesViewState {
  kind: FileKind;
  query: string;
  selectedId: string | null;
  flash: string | null;
  set(fields: Partial<Omit<FilesViewState, "set">>): void;
}

export const FILES_VIEW_START = {
  kind: "all",
  query: "",
  selectedId: null,
  flash: null,
} as const satisfies Partial<FilesViewState>;

export const useFilesView = create<FilesViewState>()((set) => ({
  ...FILES_VIEW_START,
  set: (fields) => set(fields),
}));
