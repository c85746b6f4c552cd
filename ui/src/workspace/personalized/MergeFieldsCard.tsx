// The profile's merge-fields card: what each field fills in for this company's default person with
// its first offer and first opening-line suggestion.
import { Card } from "../../kit";
import type { Company } from "../companies/model";
import { defaultPerson, mergeValues, openingLineSuggestions, PROFILE_FIELDS } from "./merge";
import "./personalized.css";

export function MergeFieldsCard({ company }: { company: Company }) {
  const person = defaultPerson(company);
  const values = mergeValues(company, person, company.offers?.[0] ?? null, openingLineSuggestions(company)[0] ?? null);
  const name = person?.name || person?.email || "a sample contact";
  return (
    <Card className="kw-co-card kw-pm-card">
      <h2>Merge fields</h2>
      <p className="kw-co-muted">
        Use these in any email, broadcast or automation. Each one fills in per recipient. Values shown for {name}.
      </p>
      <dl>
        {PROFILE_FIELDS.map((f) => (
          <div key={f} className="kw-pm-card-row">
            <dt>
              <code>{`{{${f}}}`}</code>
            </dt>
            <dd className={values[f] === null ? "kw-pm-muted" : undefined}>{values[f] ?? "no value yet"}</dd>
          </div>
        ))}
      </dl>
    </Card>
  );
}
