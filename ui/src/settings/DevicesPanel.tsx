// The devices signed in to one address, and signing one of them out.
import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { askDialog } from "../engine/client";
import type { AccountView, DeviceView } from "../engine/contract";
import { errorText } from "../engine/errors";
import { engineQueries } from "../engine/queries";
import { Button, Icon } from "../kit";
import { useQuietAction } from "../signin/quiet";
import { lastUsed } from "../texts/format.settings";
import { Outcome } from "./Outcome";
import { t } from "./texts";

const PHONES = new Set(["ios", "android"]);

/** Asked only while the account's row is open and the account is active; never asked again on failure. */
export function DevicesPanel({ account, open }: { account: AccountView; open: boolean }) {
  const devices = useQuery(engineQueries.devices(account.id, open && account.state === "active"));
  const quiet = useQuietAction();
  const [now] = useState(() => Date.now());
  const [revoking, setRevoking] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const revoke = async (device: DeviceView) => {
    const label = t("devices.signOutLabel", { name: device.name });
    const yes = await askDialog(t("devices.signOutAsk", { name: device.name, address: account.address }), label).catch(
      () => false,
    );
    if (!yes) return;
    setRevoking(device.id);
    setError(null);
    const result = await quiet("revokeDevice", account.id, device.id);
    setRevoking(null);
    if (result.ok) setDone(t("devices.signedOut", { name: device.name }));
    else setError(errorText(result.error));
  };

  const list = devices.data ?? [];
  return (
    <section className="kw-settings-inset" aria-label={t("devices.title")}>
      <h4 className="kw-inset-title">{t("devices.title")}</h4>
      {devices.isPending && <div className="kw-settings-hint">{t("devices.loading")}</div>}
      {devices.isError && <Outcome failed text={errorText(devices.error)} />}
      {list.length > 0 && (
        <ul className="kw-settings-list">
          {list.map((d) => (
            <li key={d.id} className="kw-settings-list-row">
              <Icon name={PHONES.has(d.platform ?? "") ? "phone" : "laptop"} size={16} />
              <span className="kw-device-text">
                <span className="kw-device-name">{d.name}</span>
                {d.current ? (
                  <span className="kw-settings-hint kw-settings-success">{t("devices.thisDevice")}</span>
                ) : (
                  <span className="kw-settings-hint">{lastUsed(d.lastUsedAt, now)}</span>
                )}
              </span>
              {!d.current && (
                <Button
                  aria-label={t("devices.signOutLabel", { name: d.name })}
                  disabled={revoking === d.id}
                  onClick={() => void revoke(d)}
                >
                  {t(revoking === d.id ? "devices.signingOut" : "devices.signOut")}
                </Button>
              )}
            </li>
          ))}
        </ul>
      )}
      {devices.isSuccess && !list.some((d) => !d.current) && (
        <div className="kw-settings-hint">{t("devices.none")}</div>
      )}
      <Outcome text={done} />
      <Outcome failed text={error} />
    </section>
  );
}
