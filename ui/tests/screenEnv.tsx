// Screens rendered as the page mounts them: inside the query cache's provider and the page's flash.
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { render } from "@testing-library/react";
import type { ReactElement } from "react";
import { appStore } from "../src/app/store";
import { FlashContext } from "../src/engine/actions";
import { createQueryClient } from "../src/engine/query";

export function renderScreen(ui: ReactElement): { queryClient: QueryClient; rerender: (ui: ReactElement) => void } {
  const queryClient = createQueryClient();
  const wrap = (el: ReactElement) => (
    <QueryClientProvider client={queryClient}>
      <FlashContext value={appStore.get().setFlash}>{el}</FlashContext>
    </QueryClientProvider>
  );
  const view = render(wrap(ui));
  return { queryClient, rerender: (el) => view.rerender(wrap(el)) };
}

/** A promise settled from outside, for an engine call that waits. */
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}
