// Add company: a website (required), an optional name, up to nine more sources and the country
// whose business register is searched. The enrichment engine choice decides who reads the site.
import { useState } from "react";
import { Button, Dialog, Field, SelectField } from "../../kit";
import { chooseEnrichEngine } from "../ai/chooseEnrichEngine";
import { ContactsRouter } from "../router";
import { companiesApi, messageOf } from "./api";
import { companyUrl, RESEARCH_COUNTRIES } from "./model";
import { t } from "./texts";

export const MAX_EXTRA_SOURCES = 9;

/** Whether a refusal speaks of the sources or the country (shown under them) rather than the website. */
export const isSourcesError = (message: string) => /source|country/i.test(message) && !/website/i.test(message);

export function AddCompanyDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  return (
    <Dialog open={open} title={t("add.title")} width={520} onClose={onClose}>
      {open && <AddCompanyForm onClose={onClose} />}
    </Dialog>
  );
}

function AddCompanyForm({ onClose }: { onClose: () => void }) {
  const [website, setWebsite] = useState("");
  const [name, setName] = useState("");
  const [sources, setSources] = useState<string[]>([]);
  const [country, setCountry] = useState("");
  const [error, setError] = useState<{ at: "website" | "sources"; text: string } | null>(null);
  const [busy, setBusy] = useState(false);

  const submit = async () => {
    if (website.trim() === "") {
      setError({ at: "website", text: t("add.websiteRequired") });
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const bridge = (await chooseEnrichEngine()) === "bridge";
      const extra = sources.map((s) => s.trim()).filter((s) => s !== "");
      const answer = await companiesApi.create({
        website,
        ...(name.trim() ? { name: name.trim() } : {}),
        enrich: !bridge,
        ...(extra.length > 0 ? { sources: extra } : {}),
        ...(country ? { country } : {}),
      });
      onClose();
      ContactsRouter.push(`${companyUrl(answer.company.id)}${bridge && !answer.existing ? "?enrich=bridge" : ""}`);
    } catch (e) {
      const text = messageOf(e, t("add.failed"));
      setError({ at: isSourcesError(text) ? "sources" : "website", text });
    } finally {
      setBusy(false);
    }
  };

  return (
    <form
      className="kw-co-form"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <Field
        label={t("add.website")}
        value={website}
        onChange={(e) => setWebsite(e.target.value)}
        placeholder="acme.com"
        hint={t("add.websiteHint")}
        error={error?.at === "website" ? error.text : undefined}
        autoFocus
      />
      <Field label={t("add.name")} value={name} onChange={(e) => setName(e.target.value)} hint={t("add.nameHint")} />
      <fieldset className="kw-co-sources">
        <legend>{t("add.sources")}</legend>
        {sources.map((s, i) => (
          <Field
            key={i}
            label={t("add.source", { n: i + 1 })}
            value={s}
            onChange={(e) => setSources(sources.map((v, j) => (j === i ? e.target.value : v)))}
          />
        ))}
        {sources.length < MAX_EXTRA_SOURCES && (
          <Button onClick={() => setSources([...sources, ""])}>{t("add.addSource")}</Button>
        )}
        <SelectField
          label={t("add.country")}
          value={country}
          onChange={(e) => setCountry(e.target.value)}
          hint={t("add.countryHint")}
          error={error?.at === "sources" ? error.text : undefined}
        >
          <option value="">{t("add.detect")}</option>
          {RESEARCH_COUNTRIES.map(([code, label]) => (
            <option key={code} value={code}>
              {label}
            </option>
          ))}
        </SelectField>
      </fieldset>
      <div className="kw-co-actions">
        <Button onClick={onClose}>{t("cancel")}</Button>
        <Button variant="primary" type="submit" disabled={busy}>
          {t("add.submit")}
        </Button>
      </div>
    </form>
  );
}
