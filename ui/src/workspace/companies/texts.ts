// The companies screens' texts by their key under "companies".
import "../../texts/uiTexts.companies";
import type { TEXTS_COMPANIES } from "../../texts/uiTexts.companies";
import { translate } from "../../texts/translate";
import type { TextKey } from "../../texts/uiTexts";

export type CompaniesTextKey = keyof (typeof TEXTS_COMPANIES)["companies"];

export const t = (key: CompaniesTextKey, values?: Record<string, unknown>) =>
  translate(`companies.${key}` as TextKey, values);
