// The profile's merge-fields card: what each field fills in for this company's default person with
// its first offer and first opening-line suggestion.
import { Card } from "../../kit";
import type { Company } from "../companies/model";
import { defaultPerson, mergeValues, openingLineSuggestions, PROFILE_FIELDS } from "./merge";
import "./personalized.css";
import { t } from "./texts";

export function MergeFieldsCard({ company }: { company: Company }) {
  const person = defaultPerson(company);
  const values = mergeValues(company, person, company.offers?.[0] ?? null, openingLineSuggestions(company)[0] ?? null);
  const name = person?.name || person?.email || t("company.aSampleContact");
  return (
    <Card className="kw-co-card kw-pm-card">
      <h2>{t("merge.mergeFields")}</h2>
      <p className="kw-co-muted">{t("merge.useTheseInAny", { name })}</p>
      <dl>
        {PROFILE_FIELDS.map((f) => (
          <div key={f} className="kw-pm-card-row">
            <dt>
              <code>{`{{${f}}}`}</code>
            </dt>
            <dd className={values[f] === null ? "kw-pm-muted" : undefined}>{values[f] ?? t("merge.noValueYet")}</dd>
          </div>
        ))}
      </dl>
    </Card>
  );
}
