// The profile editor: the form built from the company, saved as one profile input whose refused
// fields land on their rows; the logo field (saved at once), the category picker, the social rows
// with their address check, the tags of signals, and the danger zone.
import { useState, type ReactNode } from "react";
import { askDialog } from "../../engine/client";
import { Button, Dialog, Field } from "../../kit";
import { CompanyAiPanel, type LastRun, type RunView } from "../ai/CompanyAiPanel";
import type { ActivityStep } from "../ai/activity";
import { companiesApi, messageOf, statusOf } from "./api";
import {
  FORM_LIMITS,
  formErrors,
  formFromCompany,
  mergeAiPatch,
  profileInput,
  rowKey,
  storedPicks,
  type AiPatch,
  type CompanyForm,
  type FormErrors,
  type FormText,
  type RowMap,
} from "./form";
import {
  CATEGORIES,
  CATEGORY_IDS,
  categorySourceLine,
  enrichmentSummary,
  logoPhrase,
  socialPhrase,
  type CategoryId,
  type Company,
} from "./model";
import { TagsInput } from "./parts";
import { LogoField } from "./LogoField";
import { NETWORKS, normaliseSocialLink, SOCIAL_NETWORKS, type SocialNetwork } from "./social";
import { t } from "./texts";

export interface EditorOpening {
  pane: "form" | "ai";
  prompt?: string;
  autoEnrich?: boolean;
  lastRun?: boolean;
}

export interface CompanyEditorProps {
  company: Company;
  opening: EditorOpening;
  onClose: () => void;
  onSaved: (c: Company) => void;
  onLogo: (c: Company) => void;
  onDeleted: () => void;
}

/** The note under a social row's address: the server's message first, then the address check. */
export function socialRowNote(url: string, network: string, serverError: string | undefined): string | null {
  if (serverError) return serverError;
  if (url.trim() === "") return null;
  const expected = (SOCIAL_NETWORKS as readonly string[]).includes(network) ? (network as SocialNetwork) : null;
  if (normaliseSocialLink(url, { network: expected })) return null;
  return expected
    ? t("social.expected", { network: NETWORKS[expected].name, example: NETWORKS[expected].example })
    : t("social.unknown");
}

export function CompanyEditor(props: CompanyEditorProps) {
  return (
    <Dialog open title={t("editor.title", { name: props.company.name })} width={760} onClose={props.onClose}>
      <EditorBody {...props} />
    </Dialog>
  );
}

/** The mark of a field Company AI filled in, until the profile is saved. */
const FromAi = () => (
  <span className="kw-co-from-ai" title={t("editor.fromAiNote")}>
    {t("editor.fromAi")}
  </span>
);

function Section({
  title,
  hint,
  error,
  marked = false,
  children,
}: {
  title: string;
  hint?: string;
  error?: string;
  marked?: boolean;
  children: ReactNode;
}) {
  return (
    <section className="kw-co-section">
      <h3>
        {title} {marked && <FromAi />}
      </h3>
      {hint && <p className="kw-co-muted">{hint}</p>}
      {children}
      {error && <p className="kw-co-error">{error}</p>}
    </section>
  );
}

const STEP_KINDS = new Set(["status", "thinking", "tool", "log"]);

/** A company's enrichment log as activity steps. */
export function logSteps(company: Company): ActivityStep[] {
  return (company.enrichLog ?? []).map((e) => ({
    id: e.id,
    kind: STEP_KINDS.has(e.kind ?? "") ? (e.kind as ActivityStep["kind"]) : "status",
    text: e.text,
    detail: e.detail ?? "",
    ok: e.ok,
  }));
}

/** What the company's last run changed: its summary, a logo it found or replaced, social links it added or moved. */
export function runView(company: Company, logoBefore: string | null): RunView {
  const result = company.enrichResult;
  if (!result) return { summary: "" };
  const outcome = result.logo?.outcome;
  const social = result.social;
  const added = social?.added ?? 0;
  return {
    summary: enrichmentSummary(result, company.enrichProvider),
    logo:
      outcome === "found" || outcome === "replaced"
        ? { before: logoBefore, after: company.logo?.url ?? null, line: logoPhrase(outcome) ?? "" }
        : null,
    social: added + (social?.moved ?? 0) > 0 ? { added, line: socialPhrase(result) ?? "" } : null,
  };
}

/** The company's last run as Company AI's saved answer. */
export function lastRunOf(company: Company): LastRun | null {
  if (!company.enrichResult) return null;
  return {
    ...runView(company, null),
    log: logSteps(company),
    provider: company.enrichProvider,
    model: company.enrichModel,
  };
}

/** The form's fields whose values differ between two forms. */
/** The form's fields whose values differ; list rows are compared without their row keys, which every rebuild makes anew. */
function changedFields(before: CompanyForm, after: CompanyForm): string[] {
  const value = (v: unknown) => JSON.stringify(v, (k, x: unknown) => (k === "key" ? undefined : x));
  return (Object.keys(after) as (keyof CompanyForm)[]).filter((k) => value(before[k]) !== value(after[k]));
}

function EditorBody(props: CompanyEditorProps) {
  const { company, opening, onLogo } = props;
  const [form, setForm] = useState<CompanyForm>(() => formFromCompany(company));
  const [pane, setPane] = useState<"form" | "ai">(opening.pane);
  const [fromAi, setFromAi] = useState<ReadonlySet<string>>(() => new Set());
  const mark = (fields: string[]) => setFromAi((s) => new Set([...s, ...fields]));
  if (pane === "ai") {
    return (
      <CompanyAiPanel
        companyId={company.id}
        name={company.name}
        domain={company.domain}
        draft={{ ...profileInput(form).input, categories: form.categories.picks } as unknown as Record<string, unknown>}
        onApply={(patch) => {
          const merged = mergeAiPatch(form, patch as AiPatch);
          setForm(merged.form);
          mark(merged.applied);
        }}
        onClose={() => setPane("form")}
        autoEnrich={opening.autoEnrich}
        lastRun={opening.lastRun ? lastRunOf(company) : null}
        initialPrompt={opening.prompt}
        enrichLog={logSteps(company)}
        currentLogoUrl={company.logo?.url ?? null}
        onLogoApply={(url) => companiesApi.logoFromUrl(company.id, url).then(onLogo)}
        onEnriched={(c) => {
          const next = formFromCompany(c as Company);
          mark(changedFields(form, next));
          setForm(next);
          onLogo(c as Company);
        }}
        runOf={(c) => runView(c as Company, company.logo?.url ?? null)}
      />
    );
  }
  return <EditorForm {...props} form={form} setForm={setForm} fromAi={fromAi} openAi={() => setPane("ai")} />;
}

function EditorForm({
  company,
  onClose,
  onSaved,
  onLogo,
  onDeleted,
  form,
  setForm,
  fromAi,
  openAi,
}: CompanyEditorProps & {
  form: CompanyForm;
  setForm: (f: CompanyForm | ((f: CompanyForm) => CompanyForm)) => void;
  fromAi: ReadonlySet<string>;
  openAi: () => void;
}) {
  const [errors, setErrors] = useState<FormErrors>({ at: {}, general: [] });
  const [saving, setSaving] = useState(false);
  const [dangerError, setDangerError] = useState<string | null>(null);
  const set = (patch: Partial<CompanyForm>) => setForm((f) => ({ ...f, ...patch }));
  const text = (key: FormText, label: string, extra: Record<string, unknown> = {}) => (
    <Field
      label={label}
      hint={fromAi.has(key) ? <FromAi /> : undefined}
      value={form[key]}
      onChange={(e) => set({ [key]: e.target.value } as Partial<CompanyForm>)}
      error={errors.at[key]}
      {...extra}
    />
  );
  const area = (key: "what" | "operate", label: string, rows: number, hint?: string) => (
    <label className="kw-co-label">
      {label}
      <textarea
        rows={rows}
        value={form[key]}
        onChange={(e) => set({ [key]: e.target.value } as Partial<CompanyForm>)}
      />
      {hint && <span className="kw-co-muted">{hint}</span>}
      {fromAi.has(key) && <FromAi />}
      {errors.at[key] && <span className="kw-co-error">{errors.at[key]}</span>}
    </label>
  );

  const save = async () => {
    const { input, rows } = profileInput(form);
    setSaving(true);
    setErrors({ at: {}, general: [] });
    try {
      onSaved(await companiesApi.patch(company.id, input));
    } catch (e) {
      if (statusOf(e) === 400) setErrors(formErrors((e as { body?: unknown }).body, rows as RowMap));
      else setErrors({ at: {}, general: [messageOf(e, t("editor.saveFailed"))] });
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    if (!(await askDialog(t("editor.deleteConfirm", { name: company.name })).catch(() => false))) return;
    try {
      await companiesApi.remove(company.id);
      onDeleted();
    } catch {
      setDangerError(t("profile.deleteFailed"));
    }
  };

  const moveRow = <T,>(rows: T[], i: number, by: number): T[] => {
    const next = [...rows];
    const j = i + by;
    if (j < 0 || j >= rows.length) return rows;
    [next[i], next[j]] = [next[j], next[i]];
    return next;
  };

  return (
    <form
      className="kw-co-editor"
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <Button variant="secondary" onClick={openAi}>
        Company AI
      </Button>
      <Section title={t("editor.basics")}>
        <LogoField company={company} onChange={onLogo} />
        {text("name", t("editor.name"))}
        {text("category", t("editor.category"))}
        {text("businessModel", t("ov.model"))}
        {text("city", t("editor.city"))}
        {text("country", t("editor.country"))}
        {text("founded", t("ov.founded"), { maxLength: 4, inputMode: "numeric" })}
        {text("teamSize", t("ov.team"))}
      </Section>
      <Section title={t("card.overview")}>
        {area("what", t("ov.what"), 2, t("editor.whatHint"))}
        {area("operate", t("ov.operate"), 3)}
        {text("markets", t("ov.markets"))}
        {text("languages", t("ov.languages"))}
      </Section>
      <Section title={t("editor.contact")}>
        {text("contactEmail", t("ov.email"))}
        {text("contactPhone", t("ov.phone"))}
      </Section>
      <Section title={t("editor.categories")} error={errors.at.categories} marked={fromAi.has("categories")}>
        <CategoryPicker company={company} value={form.categories} onChange={(categories) => set({ categories })} />
      </Section>
      <Section
        title={t("card.social")}
        hint={t("editor.socialHint")}
        error={errors.at.social}
        marked={fromAi.has("social")}
      >
        {form.social.map((row, i) => {
          const link = normaliseSocialLink(row.url, {
            network: (SOCIAL_NETWORKS as readonly string[]).includes(row.network)
              ? (row.network as SocialNetwork)
              : null,
          });
          const shown = link?.network ?? row.network;
          const note = socialRowNote(row.url, row.network, errors.at[`social.${i}.url`] ?? errors.at[`social.${i}`]);
          return (
            <div key={row.key} className="kw-co-social-row" data-testid="social-row">
              <select
                aria-label={t("editor.network", { n: i + 1 })}
                value={shown}
                onChange={(e) =>
                  set({ social: form.social.map((r, j) => (j === i ? { ...r, network: e.target.value } : r)) })
                }
              >
                <option value="">{t("editor.anyNetwork")}</option>
                {SOCIAL_NETWORKS.map((n) => (
                  <option key={n} value={n}>
                    {NETWORKS[n].name}
                  </option>
                ))}
              </select>
              <input
                aria-label={t("editor.address", { n: i + 1 })}
                value={row.url}
                placeholder={
                  (SOCIAL_NETWORKS as readonly string[]).includes(row.network)
                    ? NETWORKS[row.network as SocialNetwork].example
                    : ""
                }
                onChange={(e) =>
                  set({ social: form.social.map((r, j) => (j === i ? { ...r, url: e.target.value, foundOn: "" } : r)) })
                }
              />
              <Button onClick={() => set({ social: moveRow(form.social, i, -1) })} aria-label={t("editor.up")}>
                ↑
              </Button>
              <Button onClick={() => set({ social: moveRow(form.social, i, 1) })} aria-label={t("editor.down")}>
                ↓
              </Button>
              <Button
                onClick={() => set({ social: form.social.filter((_, j) => j !== i) })}
                aria-label={t("editor.remove")}
              >
                ×
              </Button>
              {note && <p className="kw-co-error">{note}</p>}
            </div>
          );
        })}
        <Button
          disabled={form.social.length >= FORM_LIMITS.social}
          onClick={() => set({ social: [...form.social, { key: rowKey(), network: "", url: "", foundOn: "" }] })}
        >
          {t("editor.addSocial")}
        </Button>
      </Section>
      <Section title={t("card.tech")} hint={t("editor.techHint")} error={errors.at.tech} marked={fromAi.has("tech")}>
        {form.tech.map((row, i) => (
          <div key={row.key} className="kw-co-tech-row">
            <input
              aria-label={t("editor.group", { n: i + 1 })}
              value={row.group}
              onChange={(e) => set({ tech: form.tech.map((r, j) => (j === i ? { ...r, group: e.target.value } : r)) })}
            />
            <input
              aria-label={t("editor.items", { n: i + 1 })}
              value={row.items}
              onChange={(e) => set({ tech: form.tech.map((r, j) => (j === i ? { ...r, items: e.target.value } : r)) })}
            />
            <Button onClick={() => set({ tech: form.tech.filter((_, j) => j !== i) })} aria-label={t("editor.remove")}>
              ×
            </Button>
            {(errors.at[`tech.${i}.items`] ?? errors.at[`tech.${i}.group`] ?? errors.at[`tech.${i}`]) && (
              <p className="kw-co-error">
                {errors.at[`tech.${i}.items`] ?? errors.at[`tech.${i}.group`] ?? errors.at[`tech.${i}`]}
              </p>
            )}
          </div>
        ))}
        <Button
          disabled={form.tech.length >= FORM_LIMITS.tech}
          onClick={() => set({ tech: [...form.tech, { key: rowKey(), group: "", items: "" }] })}
        >
          {t("editor.addTech")}
        </Button>
      </Section>
      <Section
        title={t("ov.signals")}
        hint={t("editor.signalsHint")}
        error={errors.at.signals}
        marked={fromAi.has("signals")}
      >
        <TagsInput
          label={t("ov.signals")}
          value={form.signals}
          onChange={(signals) => set({ signals })}
          max={FORM_LIMITS.signals}
          maxLength={FORM_LIMITS.signal}
        />
      </Section>
      <Section title={t("card.projects")} error={errors.at.projects} marked={fromAi.has("projects")}>
        {form.projects.map((row, i) => (
          <div key={row.key} className="kw-co-tech-row">
            <input
              aria-label={t("editor.projectName", { n: i + 1 })}
              value={row.name}
              onChange={(e) =>
                set({ projects: form.projects.map((r, j) => (j === i ? { ...r, name: e.target.value } : r)) })
              }
            />
            <input
              aria-label={t("editor.projectYear", { n: i + 1 })}
              value={row.year}
              maxLength={4}
              onChange={(e) =>
                set({ projects: form.projects.map((r, j) => (j === i ? { ...r, year: e.target.value } : r)) })
              }
            />
            <input
              aria-label={t("editor.projectDesc", { n: i + 1 })}
              value={row.desc}
              onChange={(e) =>
                set({ projects: form.projects.map((r, j) => (j === i ? { ...r, desc: e.target.value } : r)) })
              }
            />
            <Button
              onClick={() => set({ projects: form.projects.filter((_, j) => j !== i) })}
              aria-label={t("editor.remove")}
            >
              ×
            </Button>
          </div>
        ))}
        <Button
          disabled={form.projects.length >= FORM_LIMITS.projects}
          onClick={() => set({ projects: [...form.projects, { key: rowKey(), name: "", desc: "", year: "" }] })}
        >
          {t("editor.addProject")}
        </Button>
      </Section>
      <Section title={t("card.talk")} hint={t("editor.talkHint")} error={errors.at.talk} marked={fromAi.has("talk")}>
        <textarea
          aria-label={t("card.talk")}
          rows={4}
          value={form.talk}
          onChange={(e) => set({ talk: e.target.value })}
        />
      </Section>
      <Section title={t("card.custom")} error={errors.at.custom} marked={fromAi.has("custom")}>
        {form.custom.map((row, i) => (
          <div key={row.key} className="kw-co-tech-row">
            <input
              aria-label={t("editor.customKey", { n: i + 1 })}
              value={row.key_}
              onChange={(e) =>
                set({ custom: form.custom.map((r, j) => (j === i ? { ...r, key_: e.target.value } : r)) })
              }
            />
            <input
              aria-label={t("editor.customValue", { n: i + 1 })}
              value={row.value}
              onChange={(e) =>
                set({ custom: form.custom.map((r, j) => (j === i ? { ...r, value: e.target.value } : r)) })
              }
            />
            <Button
              onClick={() => set({ custom: form.custom.filter((_, j) => j !== i) })}
              aria-label={t("editor.remove")}
            >
              ×
            </Button>
          </div>
        ))}
        <Button
          disabled={form.custom.length >= FORM_LIMITS.custom}
          onClick={() => set({ custom: [...form.custom, { key: rowKey(), key_: "", value: "" }] })}
        >
          {t("editor.addCustom")}
        </Button>
      </Section>
      {errors.general.length > 0 && (
        <ul className="kw-co-error" role="alert">
          {errors.general.map((m, i) => (
            <li key={i}>{m}</li>
          ))}
        </ul>
      )}
      <div className="kw-co-actions">
        <Button onClick={onClose}>{t("cancel")}</Button>
        <Button variant="primary" type="submit" disabled={saving}>
          {saving ? t("editor.saving") : t("editor.save")}
        </Button>
      </div>
      <section className="kw-co-danger">
        <h3>{t("editor.danger")}</h3>
        <p>{t("editor.dangerText")}</p>
        <Button danger onClick={() => void remove()}>
          {t("editor.delete")}
        </Button>
        {dangerError && <p className="kw-co-error">{dangerError}</p>}
      </section>
    </form>
  );
}

export function CategoryPicker({
  company,
  value,
  onChange,
}: {
  company: Company;
  value: CompanyForm["categories"];
  onChange: (v: CompanyForm["categories"]) => void;
}) {
  const { picks, mode } = value;
  const toggle = (id: CategoryId) => {
    if (picks.includes(id)) onChange({ picks: picks.filter((p) => p !== id), mode: "person" });
    else if (picks.length < FORM_LIMITS.picks) onChange({ picks: [...picks, id], mode: "person" });
  };
  const source = categorySourceLine(company.categories, company.enrichProvider);
  const status =
    mode === "auto"
      ? t("picker.auto")
      : mode === "person"
        ? picks.length > 0
          ? t("picker.person", { labels: picks.map((p) => CATEGORIES[p].label).join(", ") })
          : t("picker.personNone")
        : source
          ? t("picker.keep", { source })
          : t("picker.none");
  const full = picks.length >= FORM_LIMITS.picks;
  return (
    <div className="kw-co-picker">
      <div className="kw-co-picks">
        {CATEGORY_IDS.map((id) => {
          const place = picks.indexOf(id);
          const blocked = place < 0 && full;
          return (
            <button
              key={id}
              type="button"
              aria-pressed={place >= 0}
              className="kw-co-pick"
              onClick={() => !blocked && toggle(id)}
              aria-disabled={blocked || undefined}
              title={blocked ? t("picker.full") : undefined}
            >
              {place >= 0 && <span className="kw-co-pick-place">{place + 1}</span>}
              {CATEGORIES[id].label}
            </button>
          );
        })}
      </div>
      <p className="kw-co-muted" role="status">
        {status}
      </p>
      {(company.categories?.source === "person" || mode === "person") && mode !== "auto" && (
        <Button onClick={() => onChange({ picks: [], mode: "auto" })}>{t("picker.reset")}</Button>
      )}
      {mode !== "keep" && (
        <Button onClick={() => onChange({ picks: storedPicks(company.categories), mode: "keep" })}>
          {t("picker.undo")}
        </Button>
      )}
    </div>
  );
}
