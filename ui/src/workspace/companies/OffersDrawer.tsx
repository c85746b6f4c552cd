// The workspace's offers: what it sells, each with a one-sentence pitch and the triggers that make
// a company a fit. Added, changed and deleted here; every profile ranks them.
import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { useWorkspaceUser } from "../user";
import { askDialog } from "../../engine/client";
import { Button, Drawer, Field } from "../../kit";
import { permissionGate } from "../permissions";
import { workspaceQueries } from "../queries";
import { companiesApi, messageOf, statusOf } from "./api";
import { OFFER_LIMITS, readFieldMessages, type Offer } from "./model";
import { TagsInput } from "./parts";
import { t } from "./texts";

export interface OfferErrors {
  name?: string;
  pitch?: string;
  triggers?: string;
  general: string[];
}

/** A refused save's messages under name, pitch and triggers; the rest below the form. */
export function offerErrors(body: unknown): OfferErrors {
  const { fields, general } = readFieldMessages(body);
  const out: OfferErrors = { general: [...general] };
  for (const [field, message] of Object.entries(fields)) {
    const head = field.split(".")[0];
    if ((head === "name" || head === "pitch" || head === "triggers") && out[head] === undefined) out[head] = message;
    else out.general.push(`${field}: ${message}`);
  }
  return out;
}

type Draft = { id: string | null; name: string; pitch: string; triggers: string[] };

export function OffersDrawer({
  open,
  onClose,
  onChanged,
}: {
  open: boolean;
  onClose: () => void;
  onChanged: () => void;
}) {
  return (
    <Drawer open={open} title={t("offers.title")} width={400} onClose={onClose}>
      {open && <OffersBody onChanged={onChanged} />}
    </Drawer>
  );
}

function OffersBody({ onChanged }: { onChanged: () => void }) {
  const user = useWorkspaceUser();
  const blocked = permissionGate(user?.role, "manage:contacts", t("perm.offers"));
  const [draft, setDraft] = useState<Draft | null>(null);
  const [errors, setErrors] = useState<OfferErrors>({ general: [] });
  const [busy, setBusy] = useState(false);

  // Read when the drawer opens and after each change; the last list stays under a failure.
  const read = useQuery(workspaceQueries.offers());
  const items = read.data ? (read.data.items ?? []) : null;
  const loadError = read.isError;
  const load = () => read.refetch();
  // An answer with no offers opens a new one for a user who may add it; each answer decides once.
  const [decidedAt, setDecidedAt] = useState(0);
  if (read.dataUpdatedAt !== decidedAt) {
    setDecidedAt(read.dataUpdatedAt);
    if ((read.data?.items ?? []).length === 0 && blocked === null)
      setDraft((d) => d ?? { id: null, name: "", pitch: "", triggers: [] });
  }

  const save = async () => {
    if (!draft) return;
    if (draft.name.trim().length > OFFER_LIMITS.name) {
      setErrors({ name: t("offers.nameLong", { max: OFFER_LIMITS.name }), general: [] });
      return;
    }
    setBusy(true);
    setErrors({ general: [] });
    const body = { name: draft.name.trim(), pitch: draft.pitch, triggers: draft.triggers };
    try {
      if (draft.id) await companiesApi.updateOffer(draft.id, body);
      else await companiesApi.createOffer(body);
      setDraft(null);
      await load();
      onChanged();
    } catch (e) {
      if (statusOf(e) === 400) setErrors(offerErrors((e as { body?: unknown }).body));
      else setErrors({ general: [messageOf(e, t("offers.saveFailed"))] });
    } finally {
      setBusy(false);
    }
  };

  const remove = async (offer: Offer) => {
    if (!(await askDialog(t("offers.deleteConfirm", { name: offer.name })).catch(() => false))) return;
    try {
      await companiesApi.removeOffer(offer.id);
      await load();
      onChanged();
    } catch {
      setErrors({ general: [t("offers.deleteFailed")] });
    }
  };

  if (loadError) return <p className="kw-co-error">{t("offers.loadFailed")}</p>;
  if (items === null) return <p className="kw-co-muted">{t("profile.loading")}</p>;
  return (
    <div className="kw-co-offers">
      <ul>
        {items.map((o) => (
          <li key={o.id}>
            <strong>{o.name}</strong>
            <p>{o.pitch}</p>
            <p className="kw-co-muted">{o.triggers.length > 0 ? o.triggers.join(", ") : t("offers.noTriggers")}</p>
            <Button
              onClick={() => setDraft({ id: o.id, name: o.name, pitch: o.pitch, triggers: [...o.triggers] })}
              disabledReason={blocked}
            >
              {t("offers.edit")}
            </Button>
            <Button danger onClick={() => void remove(o)} disabledReason={blocked}>
              {t("offers.delete")}
            </Button>
          </li>
        ))}
      </ul>
      {draft ? (
        <form
          className="kw-co-form"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <Field
            label={t("offers.name")}
            value={draft.name}
            onChange={(e) => setDraft({ ...draft, name: e.target.value })}
            error={errors.name}
          />
          <label className="kw-co-label">
            {t("offers.pitch")}
            <textarea
              value={draft.pitch}
              maxLength={OFFER_LIMITS.pitch}
              rows={3}
              onChange={(e) => setDraft({ ...draft, pitch: e.target.value })}
            />
          </label>
          <p className="kw-co-muted">{t("offers.pitchHint")}</p>
          {errors.pitch && <p className="kw-co-error">{errors.pitch}</p>}
          <TagsInput
            label={t("offers.triggers")}
            value={draft.triggers}
            onChange={(v) => setDraft({ ...draft, triggers: v })}
            max={OFFER_LIMITS.triggers}
            maxLength={OFFER_LIMITS.trigger}
          />
          <p className="kw-co-muted">{t("offers.triggersHint")}</p>
          {errors.triggers && <p className="kw-co-error">{errors.triggers}</p>}
          {errors.general.map((m, i) => (
            <p key={i} className="kw-co-error" role="alert">
              {m}
            </p>
          ))}
          <div className="kw-co-actions">
            <Button onClick={() => setDraft(null)}>{t("cancel")}</Button>
            <Button variant="primary" type="submit" disabled={busy}>
              {t("offers.save")}
            </Button>
          </div>
        </form>
      ) : (
        <>
          {errors.general.map((m, i) => (
            <p key={i} className="kw-co-error" role="alert">
              {m}
            </p>
          ))}
          <Button onClick={() => setDraft({ id: null, name: "", pitch: "", triggers: [] })} disabledReason={blocked}>
            {t("pitch.add")}
          </Button>
        </>
      )}
    </div>
  );
}
