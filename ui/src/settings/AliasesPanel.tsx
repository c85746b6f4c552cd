// The aliases of one address: extra addresses on its domain that deliver to it.
import { useQuery } from "@tanstack/react-query";
import { useId, useState, type FormEvent } from "react";
import { domainOf } from "../app/mailboxes";
import { askDialog } from "../engine/client";
import type { AccountView, AddressSettingsView } from "../engine/contract";
import { errorText } from "../engine/errors";
import { engineQueries } from "../engine/queries";
import { Button } from "../kit";
import { useQuietAction } from "../signin/quiet";
import { Outcome } from "./Outcome";
import { t } from "./texts";

/** The domain is at its limit when both counts are known and the used one is not below the limit. */
export function aliasesFull(settings: AddressSettingsView | undefined): boolean {
  return settings?.used != null && settings.max != null && settings.used >= settings.max;
}

export function AliasesPanel({ account }: { account: AccountView }) {
  const aliases = useQuery(engineQueries.aliases(account.id));
  const quiet = useQuietAction();
  const fieldId = useId();
  const [text, setText] = useState("");
  const [adding, setAdding] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const data = aliases.data;
  const domain = data?.domain || domainOf(account.address);
  const full = aliasesFull(data);

  const add = async (e: FormEvent) => {
    e.preventDefault();
    const localPart = text.trim();
    if (localPart === "" || adding || full) return;
    const listed = new Set((data?.aliases ?? []).map((a) => a.id));
    setAdding(true);
    setError(null);
    const result = await quiet("createAlias", account.id, localPart);
    setAdding(false);
    if (!result.ok) {
      setError(errorText(result.error));
      return;
    }
    const added = result.value.aliases.find((a) => !listed.has(a.id));
    setDone(added ? t("aliases.added", { address: added.address }) : null);
    setText("");
  };

  const remove = async (alias: { id: string; address: string }) => {
    const yes = await askDialog(t("aliases.removeAsk", { address: alias.address }), t("aliases.removeTitle")).catch(
      () => false,
    );
    if (!yes) return;
    setError(null);
    const result = await quiet("removeAlias", account.id, alias.id);
    if (result.ok) setDone(t("aliases.removed", { address: alias.address }));
    else setError(errorText(result.error));
  };

  return (
    <section className="kw-settings-inset" aria-label={t("aliases.title")}>
      <div className="kw-inset-head">
        <h4 className="kw-inset-title">{t("aliases.title")}</h4>
        {data?.used != null && data.max != null && (
          <span className="kw-settings-hint">{t("aliases.usage", { used: data.used, max: data.max, domain })}</span>
        )}
      </div>
      <div className="kw-settings-hint">{t("aliases.hint", { domain })}</div>
      {aliases.isPending ? (
        <div className="kw-settings-hint">{t("aliases.loading")}</div>
      ) : aliases.isError ? (
        <Outcome failed text={errorText(aliases.error)} />
      ) : (
        <>
          {data!.aliases.length === 0 ? (
            <div className="kw-settings-hint">{t("aliases.none")}</div>
          ) : (
            <ul className="kw-settings-list">
              {data!.aliases.map((a) => (
                <li key={a.id} className="kw-settings-list-row">
                  <span className="kw-mono kw-selectable">{a.address}</span>
                  {data!.canManage && (
                    <Button aria-label={t("aliases.removeFor", { address: a.address })} onClick={() => void remove(a)}>
                      {t("aliases.remove")}
                    </Button>
                  )}
                </li>
              ))}
            </ul>
          )}
          {!data!.canManage ? (
            <div className="kw-settings-hint">{t("aliases.readOnly")}</div>
          ) : (
            <form className="kw-alias-form" onSubmit={(e) => void add(e)}>
              <label htmlFor={fieldId} className="kw-field-label">
                {t("aliases.new")}
              </label>
              <div className="kw-alias-line">
                <input
                  id={fieldId}
                  className="kw-input kw-mono"
                  aria-label={t("aliases.newFor", { address: account.address })}
                  placeholder={t("aliases.placeholder")}
                  value={text}
                  disabled={adding || full}
                  onChange={(e) => setText(e.target.value)}
                />
                <span className="kw-mono kw-alias-domain">@{domain}</span>
                <Button type="submit" variant="primary" disabled={adding || full || text.trim() === ""}>
                  {t(adding ? "aliases.adding" : "aliases.add")}
                </Button>
              </div>
              {full && <div className="kw-settings-hint">{t("aliases.full", { domain })}</div>}
            </form>
          )}
        </>
      )}
      {/* The error line hides the success line while both exist. */}
      {error !== null ? <Outcome failed underField text={error} /> : <Outcome text={done} />}
    </section>
  );
}
