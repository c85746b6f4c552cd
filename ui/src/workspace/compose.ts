// Writing to workspace contacts from the contacts screens: to one company's person (with the
// offer chosen on its profile) and to many at once. The dialogs come with the personalised
// e-mails; until then these do nothing.
import type { Company, RankedOffer } from "./companies/model";

export interface WriteToManySelection {
  contactIds?: string[];
  companyIds?: string[];
}

export function openCompanyCompose(company: Company, personId: string | null, offer: RankedOffer | null, fillWithAi: (prompt: string) => void): void {
  void company;
  void personId;
  void offer;
  void fillWithAi;
}

export function openWriteToMany(selection: WriteToManySelection, title: string): void {
  void selection;
  void title;
}
