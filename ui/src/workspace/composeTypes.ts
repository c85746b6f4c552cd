// What a screen asks the compose dialogs for: the selection to write to many, or one company's
// person with the offer chosen on its profile.
import type { Company, RankedOffer } from "./companies/model";

export interface WriteSelection {
  /** The chosen contacts, by id. */
  contactIds?: string[];
  /** Everyone in this audience. */
  audienceId?: string;
  /** Everyone linked to these companies. */
  companyIds?: string[];
}

export type ComposeRequest =
  | { kind: "many"; selection: WriteSelection; title: string }
  | {
      kind: "company";
      company: Company;
      personId: string | null;
      offer: RankedOffer | null;
      fillWithAi: (prompt: string) => void;
    };
