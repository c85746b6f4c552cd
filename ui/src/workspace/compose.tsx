// Writing to workspace contacts: to many at once, and to one company's person with the offer
// chosen on its profile. The dialogs that personalise and send those e-mails are not built yet:
// until they are, a request to write does nothing.
import type { Company, RankedOffer } from "./companies/model";

export interface WriteSelection {
  /** The chosen contacts, by id. */
  contactIds?: string[];
  /** Everyone in this audience. */
  audienceId?: string;
  /** Everyone linked to these companies. */
  companyIds?: string[];
}

/** Opens the dialog that writes to the selection under `title` ("3 people", an audience's name). */
export function openWriteToMany(selection: WriteSelection, title: string): void {
  void selection;
  void title;
}

/**
 * Opens the dialog that writes to a person of the company (null: its key contact) with the chosen
 * offer; `fillWithAi` opens the profile's editor with a prompt for Company AI.
 */
export function openCompanyCompose(company: Company, personId: string | null, offer: RankedOffer | null, fillWithAi: (prompt: string) => void): void {
  void company;
  void personId;
  void offer;
  void fillWithAi;
}
