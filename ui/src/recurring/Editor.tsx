// The editor of a recurring send: the sentence that reads the form back, then each section, the
// preview of its next sends and the footer that saves.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useId, useState, type ReactNode } from "react";
import { mailClient } from "../engine/client";
import type { RecurringSend, TemplateView } from "../engine/contract";
import { errorText } from "../engine/errors";
import { Button } from "../kit";
import { Switch } from "../kit/controls";
import { DateTile } from "./DateTile";
import { PeopleField } from "./People";
import { recurringKeys, recurringQueries } from "./queries";
import {
  askedNames,
  cadencePhrase,
  formFromSend,
  formRule,
  missingItem,
  newForm,
  nextWhen,
  peopleText,
  reservedUsed,
  saveRecord,
  type EditorForm,
} from "./rules";
import { NEVER_SENDS, previewTimes } from "./schedule";
import { useRecurringScreen } from "./store";
import { ZonePicker } from "./ZonePicker";
import { t, type RecurringTextKey } from "./texts";

const CHOICES: { value: string; label: RecurringTextKey; hint: RecurringTextKey }[] = [
  { value: "daily", label: "recurring.freq.daily", hint: "recurring.freq.dailyHint" },
  { value: "weekly", label: "recurring.freq.weekly", hint: "recurring.freq.weeklyHint" },
  { value: "every_30_days", label: "recurring.freq.every30", hint: "recurring.freq.every30Hint" },
  { value: "month_end", label: "recurring.freq.monthEnd", hint: "recurring.freq.monthEndHint" },
];
const DAY_BUTTONS = ["Mo", "Tu", "We", "Th", "Fr", "Sa", "Su"];

/** Which of the 35 squares of a choice's picture are lit. */
export function litSquares(frequency: string): boolean[] {
  return Array.from({ length: 35 }, (_, i) => {
    if (frequency === "daily") return i < 31;
    if (frequency === "weekly") return i < 31 && i % 7 === 2;
    if (frequency === "every_30_days") return i === 0 || i === 30;
    return i === 30;
  });
}

function Picture({ frequency, selected }: { frequency: string; selected: boolean }) {
  const size = 42;
  const cell = (size - 12) / 7;
  return (
    <span
      className="kw-rec-picture"
      aria-hidden="true"
      style={{ width: size, gridTemplateColumns: `repeat(7, ${cell}px)`, gap: 2 }}
    >
      {litSquares(frequency).map((lit, i) => (
        <span
          key={i}
          style={{
            width: cell,
            height: cell,
            opacity: i >= 31 ? 0.3 : 1,
            background: lit ? (selected ? "var(--c-accent)" : "var(--c-fg-3)") : "var(--c-inset)",
          }}
        />
      ))}
    </span>
  );
}

/** Scrolls smoothly to a section and focuses its first field. */
function goTo(id: string) {
  const section = document.getElementById(id);
  section?.scrollIntoView?.({ behavior: "smooth", block: "start" });
  section?.querySelector<HTMLElement>("input, select, textarea, button")?.focus();
}

function Part({ target, value, empty }: { target: string; value: string | null; empty: string }) {
  return (
    <button type="button" className={`kw-rec-part${value ? "" : " kw-rec-muted"}`} onClick={() => goTo(target)}>
      {value ?? empty}
    </button>
  );
}

function Section({ id, title, children }: { id: string; title: string; children: ReactNode }) {
  return (
    <section id={id} className="kw-rec-section">
      <h3>{title}</h3>
      {children}
    </section>
  );
}

export interface EditorProps {
  accountId: string;
  /** The send being edited; undefined for a new one. */
  editing?: RecurringSend;
  now?: () => number;
}

export function EditorForm({ accountId, editing, now = Date.now }: EditorProps) {
  const queryClient = useQueryClient();
  const screen = useRecurringScreen();
  const ids = useId();
  const [openedAt] = useState(now);
  const [form, setForm] = useState<EditorForm>(() => (editing ? formFromSend(editing) : newForm(openedAt)));
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const templates = useQuery(recurringQueries.templates(accountId));
  const template = useQuery(recurringQueries.template(accountId, form.templateId));
  const loaded: TemplateView | undefined = template.data;
  const put = (fields: Partial<EditorForm>) => setForm((f) => ({ ...f, ...fields }));

  const asked = askedNames(form, loaded, editing);
  const reserved = reservedUsed(loaded);
  const missing = missingItem(form, asked);
  const rule = formRule(form);
  const preview = previewTimes(
    rule,
    { kind: form.endKind, afterCount: form.endAfterCount, onDate: form.endOn },
    openedAt,
    editing?.runCount ?? 0,
  );
  const offered = templates.data ?? [];
  const chosenName =
    offered.find((t) => t.id === form.templateId)?.name ??
    (editing && editing.template.id === form.templateId ? editing.template.name : null);
  const usesNames = loaded
    ? [...loaded.required, ...loaded.optional].some((n) => n === "first_name" || n === "name")
    : false;
  const nameless = form.recipients.filter((r) => !r.name).length;

  const save = async (status: "active" | "paused" | null) => {
    setSaving(true);
    setFailure(null);
    const record = saveRecord(form, loaded);
    try {
      const saved = editing
        ? await mailClient.recurringUpdate(accountId, editing.id, record)
        : await mailClient.recurringCreate(accountId, { ...record, status: status ?? "active" });
      void queryClient.invalidateQueries({ queryKey: recurringKeys.list(accountId) });
      screen.set({
        editor: null,
        selectedId: saved.id,
        flash: editing ? "Saved." : t("recurring.flash.saved", { name: saved.name, when: nextWhen(saved) }),
      });
    } catch (e) {
      setFailure(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const section = (name: string) => `${ids}-${name}`;
  const noTemplates = templates.isSuccess && offered.length === 0 && form.templateId === "";
  return (
    <div className="kw-rec-editor">
      <h2>{t(editing ? "recurring.desktop.editTitle" : "recurring.new")}</h2>
      <p className="kw-rec-sentence">
        Send <Part target={section("template")} value={chosenName} empty={t("recurring.desktop.sentence.aTemplate")} />{" "}
        to{" "}
        <Part
          target={section("to")}
          value={form.recipients.length ? peopleText(form.recipients.length) : null}
          empty={t("recurring.desktop.sentence.nobody")}
        />{" "}
        <Part target={section("repeat")} value={cadencePhrase(form)} empty="" /> at{" "}
        <Part target={section("time")} value={/^\d\d:\d\d$/.test(form.time) ? form.time : null} empty="--:--" />
      </p>

      <Section id={section("name")} title={t("recurring.name")}>
        <input
          className="kw-input"
          aria-label={t("recurring.name")}
          maxLength={120}
          placeholder={t("recurring.namePlaceholder")}
          value={form.name}
          onChange={(e) => put({ name: e.target.value })}
        />
      </Section>

      <Section id={section("template")} title={t("recurring.template")}>
        {templates.isError ? (
          <p role="alert">{errorText(templates.error)}</p>
        ) : noTemplates ? (
          <p className="kw-rec-muted">{t("recurring.templateNone")}</p>
        ) : (
          <select
            className="kw-input"
            aria-label={t("recurring.template")}
            value={form.templateId}
            onChange={(e) => {
              const picked = offered.find((t) => t.id === e.target.value);
              put({ templateId: e.target.value, ...(form.name.trim() === "" && picked ? { name: picked.name } : {}) });
            }}
          >
            <option value="">{t("recurring.templatePick")}</option>
            {editing && !offered.some((t) => t.id === editing.template.id) && (
              <option value={editing.template.id}>{editing.template.name}</option>
            )}
            {offered.map((t) => (
              <option key={t.id} value={t.id}>
                {t.name}
              </option>
            ))}
          </select>
        )}
        {form.templateId !== "" && (
          <label className="kw-rec-label">
            {t("recurring.subject")}
            <input
              className="kw-input"
              maxLength={500}
              placeholder={loaded?.subject || t("recurring.subjectPlaceholder")}
              value={form.subject}
              onChange={(e) => put({ subject: e.target.value })}
            />
          </label>
        )}
      </Section>

      <Section id={section("to")} title={t("recurring.to")}>
        <PeopleField accountId={accountId} value={form.recipients} onChange={(recipients) => put({ recipients })} />
        <p className="kw-rec-muted">{t("recurring.toHint")}</p>
        {usesNames && nameless > 0 && (
          <p className="kw-rec-muted">{`${nameless} without a name — the first-name greeting stays blank for them.`}</p>
        )}
      </Section>

      <Section id={section("repeat")} title="Repeats">
        <div className="kw-rec-choices" role="radiogroup" aria-label="Repeats">
          {CHOICES.map((c) => (
            <button
              key={c.value}
              type="button"
              role="radio"
              aria-checked={form.frequency === c.value}
              className={`kw-rec-choice${form.frequency === c.value ? " kw-active" : ""}`}
              onClick={() => put({ frequency: c.value })}
            >
              <Picture frequency={c.value} selected={form.frequency === c.value} />
              <span>
                <strong>{t(c.label)}</strong>
                <span className="kw-rec-muted">{t(c.hint)}</span>
              </span>
            </button>
          ))}
        </div>
        {form.frequency === "weekly" && (
          <div className="kw-rec-days" role="radiogroup" aria-label={t("recurring.weekday.label")}>
            {DAY_BUTTONS.map((d, i) => (
              <button
                key={d}
                type="button"
                role="radio"
                aria-checked={form.weekday === i + 1}
                aria-label={t(`recurring.weekday.${i + 1}` as RecurringTextKey)}
                className={form.weekday === i + 1 ? "kw-active" : undefined}
                onClick={() => put({ weekday: i + 1 })}
              >
                {d}
              </button>
            ))}
          </div>
        )}
      </Section>

      <Section id={section("time")} title={t("recurring.time")}>
        <div className="kw-rec-inline">
          <input
            type="time"
            step={60}
            className="kw-input"
            aria-label={t("recurring.time")}
            value={form.time}
            onChange={(e) => put({ time: e.target.value.slice(0, 5) })}
          />
          <ZonePicker value={form.timezone} onChange={(timezone) => put({ timezone })} />
          <label className="kw-rec-label">
            Starting
            <input
              type="date"
              className="kw-input"
              value={form.startsOn}
              onChange={(e) => put({ startsOn: e.target.value })}
            />
          </label>
        </div>
        <Switch
          label={t("recurring.businessDays")}
          hint={t(form.frequency === "daily" ? "recurring.businessDaysHintDaily" : "recurring.businessDaysHintOther")}
          checked={form.businessDaysOnly}
          onChange={(businessDaysOnly) => put({ businessDaysOnly })}
        />
      </Section>

      <Section id={section("ends")} title={t("recurring.ends.label")}>
        <div className="kw-rec-ends" role="radiogroup" aria-label={t("recurring.ends.label")}>
          <label>
            <input type="radio" checked={form.endKind === "never"} onChange={() => put({ endKind: "never" })} />{" "}
            {t("recurring.ends.never")}
          </label>
          <label>
            <input type="radio" checked={form.endKind === "after"} onChange={() => put({ endKind: "after" })} />{" "}
            {t("recurring.ends.after")}
            <input
              type="number"
              min={1}
              max={1000}
              className="kw-input kw-rec-count"
              aria-label={t("recurring.ends.after")}
              value={form.endAfterCount}
              onChange={(e) => put({ endAfterCount: e.target.value, endKind: "after" })}
            />
            {t("recurring.ends.afterSuffix")}
          </label>
          <label>
            <input type="radio" checked={form.endKind === "on"} onChange={() => put({ endKind: "on" })} />{" "}
            {t("recurring.ends.on")}
            <input
              type="date"
              min={form.startsOn}
              className="kw-input"
              aria-label={t("recurring.ends.on")}
              value={form.endOn}
              onChange={(e) => put({ endOn: e.target.value, endKind: "on" })}
            />
          </label>
        </div>
      </Section>

      {form.templateId !== "" && (asked.length > 0 || reserved.length > 0) && (
        <Section id={section("values")} title={t("recurring.variables")}>
          {asked.map((n) => (
            <label key={n} className="kw-rec-label">
              <span className="kw-mono">{`{{${n}}}`}</span>
              <input
                className="kw-input"
                value={form.variables[n] ?? ""}
                onChange={(e) => put({ variables: { ...form.variables, [n]: e.target.value } })}
              />
            </label>
          ))}
          {reserved.length > 0 && (
            <p className="kw-rec-muted">
              {t("recurring.variablesAuto", { tags: reserved.map((n) => `{{${n}}}`).join(", ") })}
            </p>
          )}
        </Section>
      )}

      <Section id={section("preview")} title={t("recurring.upcoming")}>
        {preview.ok && preview.times.length > 0 ? (
          <div className="kw-rec-tiles" aria-label={t("recurring.upcoming")}>
            {preview.times.slice(0, 5).map((t) => (
              <DateTile key={t} at={t} zone={form.timezone} size={64} tone="draft" caption />
            ))}
          </div>
        ) : (
          <p className={preview.ok ? "kw-rec-muted" : "kw-rec-alert"}>{preview.ok ? NEVER_SENDS : preview.problem}</p>
        )}
      </Section>

      {failure && (
        <p className="kw-rec-failure" role="alert">
          {failure}
        </p>
      )}
      <footer className="kw-rec-footer">
        {missing && <span className="kw-rec-muted kw-rec-missing">{missing}</span>}
        <span className="kw-rec-spacer" />
        <Button onClick={() => screen.set({ editor: null })}>{t("recurring.cancel")}</Button>
        {editing ? (
          <Button variant="primary" disabled={saving || missing !== null} onClick={() => void save(null)}>
            {t("recurring.save")}
          </Button>
        ) : (
          <>
            <Button disabled={saving || missing !== null} onClick={() => void save("paused")}>
              {t("recurring.createPaused")}
            </Button>
            <Button variant="primary" disabled={saving || missing !== null} onClick={() => void save("active")}>
              {t("recurring.create")}
            </Button>
          </>
        )}
      </footer>
    </div>
  );
}

/** The editor for the screen's state: a new send at once, an existing one once it has loaded. */
export function Editor({ accountId, id, now }: { accountId: string; id: string | null; now?: () => number }) {
  const send = useQuery({ ...recurringQueries.detail(accountId, id ?? ""), enabled: id !== null });
  if (id === null) return <EditorForm key="new" accountId={accountId} now={now} />;
  if (send.isPending) return <div className="kw-rec-editor" />;
  if (send.isError) return <p role="alert">{errorText(send.error)}</p>;
  return <EditorForm key={id} accountId={accountId} editing={send.data} now={now} />;
}
