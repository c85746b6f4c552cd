// The profile changes an answer proposes (or a saved run made), field by field, each applied to
// the form on its own. Proposed logos and social addresses are used only when they are http(s).
import { useState } from "react";
import { CATEGORIES, isCategoryId } from "../companies";
import { webAddress } from "./profileFields";
import { droppedSentence, patchFields, reviewLabel, reviewValue, sameValue, unapplied, type Dropped } from "./review";
import { translate } from "../../texts/translate";
import { t } from "./texts";

export interface ProposedSocial {
  network: string;
  url: string;
  foundOn?: string;
}

/** What the card hands the form: the fields to apply, social links or categories. */
export type ReviewPatch = Record<string, unknown>;

/** A logo a stored run found or replaced: the logo before and after it, and the run's words. */
export interface RunLogo {
  before: string | null;
  after: string | null;
  line: string;
}

/** Social links a stored run added or moved. */
export interface RunSocial {
  added: number;
  line: string;
}

export interface ChangeReviewCardProps {
  answer: Record<string, unknown>;
  before?: Record<string, unknown>;
  draft: Record<string, unknown>;
  dismissed?: boolean;
  saved?: boolean;
  onApply: (patch: ReviewPatch) => void;
  onDismiss?: () => void;
  runLogo?: RunLogo | null;
  runSocial?: RunSocial | null;
  currentLogoUrl?: string | null;
  onLogoApply?: (url: string) => Promise<unknown>;
}

const obj = (v: unknown): Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
const sameLink = (a: string, b: string) => a.replace(/\/+$/, "").toLowerCase() === b.replace(/\/+$/, "").toLowerCase();

/** A category's name, or its id when this page does not know it. */
const categoryLabel = (id: string) => (isCategoryId(id) ? CATEGORIES[id].label : id);

/** The top three categories by score. */
export function topCategories(categories: unknown): [string, number][] {
  return Object.entries(obj(categories))
    .filter((e): e is [string, number] => typeof e[1] === "number")
    .sort((a, b) => b[1] - a[1])
    .slice(0, 3);
}

export function ChangeReviewCard(props: ChangeReviewCardProps) {
  const { answer, draft, dismissed = false, saved = false, onApply } = props;
  const patch = obj(answer.patch);
  const fields = patchFields(patch);
  const logoUrl = saved ? null : webAddress(obj(answer.logo).url);
  const social: ProposedSocial[] = (Array.isArray(answer.social) ? answer.social : [])
    .map((s) => obj(s))
    .map((s) => ({
      network: String(s.network ?? ""),
      url: webAddress(s.url) ?? "",
      foundOn: typeof s.foundOn === "string" ? s.foundOn : undefined,
    }))
    .filter((s) => s.url !== "");
  const draftSocial = (Array.isArray(draft.socialLinks) ? draft.socialLinks : []).map((s) => String(obj(s).url ?? ""));
  const socialApplied = social.every((s) => draftSocial.some((d) => sameLink(d, s.url)));
  const cats = saved ? [] : topCategories(answer.categories);
  const dropped = (Array.isArray(answer.dropped) ? answer.dropped : [])
    .map(obj)
    .filter((d): d is Dropped & Record<string, unknown> => typeof d.field === "string" && typeof d.reason === "string");
  const [logoState, setLogoState] = useState<"idle" | "saving" | "saved" | string>("idle");
  const count =
    fields.length +
    (logoUrl || props.runLogo ? 1 : 0) +
    (social.length > 0 || props.runSocial ? 1 : 0) +
    (cats.length > 0 ? 1 : 0);
  if (count === 0 && dropped.length === 0) return null;
  const open = unapplied(patch, draft);
  const applyFields = (list: string[]) => onApply(Object.fromEntries(list.map((f) => [f, patch[f]])));
  const applyLogo = () => {
    if (!logoUrl || !props.onLogoApply) return;
    setLogoState("saving");
    props.onLogoApply(logoUrl).then(
      () => setLogoState("saved"),
      (e: unknown) => setLogoState(e instanceof Error && e.message ? e.message : t("review.couldntUseThatLogo")),
    );
  };
  return (
    <section className="kw-ai-review" aria-label={t("review.proposedChanges")}>
      <header>
        {saved ? t("review.changesMade") : t("review.proposedChanges")} · {count}
        {dismissed && <span className="kw-ai-tag">{t("review.dismissed")}</span>}
      </header>
      {fields.map((f) => {
        const applied = sameValue(patch[f], draft[f]);
        return (
          <div key={f} className="kw-ai-row" data-field={f}>
            <div className="kw-ai-row-label">{reviewLabel(f)}</div>
            <div className="kw-ai-before">{reviewValue(f, (props.before ?? draft)[f])}</div>
            <div className="kw-ai-after">{reviewValue(f, patch[f])}</div>
            {applied ? (
              <span className="kw-ai-applied">{t("review.applied")}</span>
            ) : (
              <button
                type="button"
                className="kw-btn kw-btn-secondary"
                disabled={dismissed}
                onClick={() => applyFields([f])}
              >
                {t("review.apply")}
              </button>
            )}
          </div>
        );
      })}
      {props.runLogo && (
        <div className="kw-ai-row" data-field="logo">
          <div className="kw-ai-row-label">{t("review.logo")}</div>
          <div className="kw-ai-before">
            {webAddress(props.runLogo.before) ? (
              <img src={webAddress(props.runLogo.before)!} alt="" referrerPolicy="no-referrer" width={32} height={32} />
            ) : (
              "—"
            )}
          </div>
          <div className="kw-ai-after">
            {webAddress(props.runLogo.after) && (
              <img src={webAddress(props.runLogo.after)!} alt="" referrerPolicy="no-referrer" width={32} height={32} />
            )}{" "}
            <span>{props.runLogo.line}</span>
          </div>
          <span className="kw-ai-applied">{t("review.saved")}</span>
        </div>
      )}
      {logoUrl && (
        <div className="kw-ai-row" data-field="logo">
          <div className="kw-ai-row-label">{t("review.logo")}</div>
          <div className="kw-ai-before">
            {webAddress(props.currentLogoUrl) ? (
              <img
                src={webAddress(props.currentLogoUrl)!}
                alt={t("review.currentLogo")}
                referrerPolicy="no-referrer"
                width={32}
                height={32}
              />
            ) : (
              "—"
            )}
          </div>
          <div className="kw-ai-after">
            <img src={logoUrl} alt={t("review.proposedLogo")} referrerPolicy="no-referrer" width={32} height={32} />{" "}
            <span>
              {String(obj(answer.logo).hint || t("review.foundOnTheHomepage"))}
              {t("review.savedAsSoonAs")}
            </span>
          </div>
          {logoState === "saved" ? (
            <span className="kw-ai-applied">{t("review.saved")}</span>
          ) : (
            <button
              type="button"
              className="kw-btn kw-btn-secondary"
              disabled={logoState === "saving" || dismissed}
              onClick={applyLogo}
            >
              {logoState === "saving" ? t("review.saving") : t("review.apply")}
            </button>
          )}
          {logoState !== "idle" && logoState !== "saving" && logoState !== "saved" && (
            <span className="kw-ai-reason">{logoState}</span>
          )}
        </div>
      )}
      {props.runSocial && (
        <div className="kw-ai-row" data-field="social">
          <div className="kw-ai-row-label">{t("review.socialMedia")}</div>
          <div className="kw-ai-before" />
          <span className="kw-ai-after">
            {props.runSocial.added > 0 ? t("review.new", { added: props.runSocial.added }) : ""}
            {props.runSocial.line}
          </span>
          <span className="kw-ai-applied">{t("review.saved")}</span>
        </div>
      )}
      {!saved && social.length > 0 && (
        <div className="kw-ai-row" data-field="social">
          <div className="kw-ai-row-label">{t("review.socialMedia")}</div>
          <ul className="kw-ai-row-wide">
            {social.map((s) => (
              <li key={s.url}>
                {s.network} {s.url}
                {draftSocial.some((d) => sameLink(d, s.url)) ? t("review.onTheProfile") : ""}
              </li>
            ))}
          </ul>
          {socialApplied ? (
            <span className="kw-ai-applied">{t("review.applied")}</span>
          ) : (
            <button
              type="button"
              className="kw-btn kw-btn-secondary"
              disabled={dismissed}
              onClick={() => onApply({ socialLinks: social })}
            >
              {t("review.apply")}
            </button>
          )}
        </div>
      )}
      {cats.length > 0 && (
        <div className="kw-ai-row" data-field="categories">
          <div className="kw-ai-row-label">{t("review.categories")}</div>
          <span className="kw-ai-before">
            {(Array.isArray(draft.categories) ? draft.categories : [])
              .map((id) => categoryLabel(String(id)))
              .join(", ") || "—"}
          </span>
          <span className="kw-ai-after">
            <span aria-hidden>→ </span>
            {cats.map(([id, score]) => `${categoryLabel(id)} ${score}`).join(", ")}
          </span>
          <button
            type="button"
            className="kw-btn kw-btn-secondary"
            disabled={dismissed}
            onClick={() => onApply({ categories: cats.map(([id]) => id) })}
          >
            {t("review.apply")}
          </button>
        </div>
      )}
      {dropped.length > 0 && <p className="kw-ai-dropped">{droppedSentence(dropped)}</p>}
      <footer>
        <p className="kw-ai-hint">
          {saved
            ? open.length > 0
              ? t("review.savedToTheProfile")
              : t("review.savedToTheProfile2")
            : t("review.appliedFieldsFillThe")}
        </p>
        {!dismissed && open.length > 0 && (
          <div className="kw-ai-actions">
            {props.onDismiss && (
              <button type="button" className="kw-btn kw-btn-secondary" onClick={props.onDismiss}>
                {translate("action.dismiss")}
              </button>
            )}
            <button type="button" className="kw-btn kw-btn-primary" onClick={() => applyFields(open)}>
              {t("review.applyAll")}
            </button>
          </div>
        )}
      </footer>
    </section>
  );
}
