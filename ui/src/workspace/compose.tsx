// Writing to workspace contacts: to many at once, and to one company's person with the offer
// chosen on its profile. The screens ask through the two functions below; the contacts pane
// mounts `ComposeDialogs`, which shows the asked-for dialog (a chunk of its own, loaded the first
// time) and rebuilds it on every opening.
import { lazy, Suspense, useEffect } from "react";
import { create } from "zustand";
import type { Company, RankedOffer } from "./companies/model";
import type { ComposeRequest, WriteSelection } from "./composeTypes";

const useComposeRequest = create<{ request: (ComposeRequest & { opening: number }) | null }>(() => ({ request: null }));
let openings = 0;

const ask = (request: ComposeRequest) => useComposeRequest.setState({ request: { ...request, opening: ++openings } });

/** Opens the dialog that writes to the selection under `title` ("3 people", an audience's name). */
export function openWriteToMany(selection: WriteSelection, title: string): void {
  ask({ kind: "many", selection, title });
}

/**
 * Opens the dialog that writes to a person of the company (null: its default person) with the
 * chosen offer; `fillWithAi` opens the profile's editor with a prompt for Company AI.
 */
export function openCompanyCompose(
  company: Company,
  personId: string | null,
  offer: RankedOffer | null,
  fillWithAi: (prompt: string) => void,
): void {
  ask({ kind: "company", company, personId, offer, fillWithAi });
}

export function closeCompose(): void {
  useComposeRequest.setState({ request: null });
}

const PersonalizedDialog = lazy(() => import("./personalized/PersonalizedDialog"));

/** The open compose dialog, if any; leaving the pane closes it. */
export function ComposeDialogs() {
  const request = useComposeRequest((s) => s.request);
  useEffect(() => closeCompose, []);
  if (request === null) return null;
  return (
    <Suspense fallback={null}>
      <PersonalizedDialog key={request.opening} request={request} onClose={closeCompose} />
    </Suspense>
  );
}
