// The categories of Settings that set how this app looks and behaves on this computer. Every
// control writes at once; failures leave the stored value showing and say nothing more.
import { useState, type ReactNode } from "react";
import type { AccountView } from "../engine/contract";
import type { Desk } from "../engine/desk";
import { mailClient, startAtLogin } from "../engine/client";
import { errorText } from "../engine/errors";
import { useEngineAction } from "../engine/actions";
import { Button } from "../kit";
import { Segmented, Switch } from "../kit/controls";
import { Outcome } from "./Outcome";
import { t, type SettingsTextKey } from "./texts";
import { useAccountSwitch, type useSettings } from "./writes";

type Settings = ReturnType<typeof useSettings>;

/** A labelled control on one line: the label at the left, the control at the right. */
function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="kw-settings-row">
      <div className="kw-switch-label">{label}</div>
      {children}
    </div>
  );
}

/** A segmented control over one stored setting with the given choices. */
function SettingChoice({
  settings,
  setting,
  label,
  values,
}: {
  settings: Settings;
  setting: "theme" | "density" | "remote_images";
  label: SettingsTextKey;
  values: readonly string[];
}) {
  const text = t(label);
  return (
    <Row label={text}>
      <Segmented
        label={text}
        options={values.map((v) => ({ value: v, label: t(`${label}.${v}` as SettingsTextKey) }))}
        value={settings.value(setting, values[0])}
        onChange={(v) => void settings.write(setting, v)}
      />
    </Row>
  );
}

/** An on/off setting; `isOn` reads the stored text. */
function SettingSwitch({
  settings,
  setting,
  label,
  hint,
  isOn,
  fallback,
  onWritten,
}: {
  settings: Settings;
  setting: "undo_send" | "notifications" | "keep_in_tray";
  label: SettingsTextKey;
  hint: SettingsTextKey;
  isOn: (stored: string) => boolean;
  fallback: "on" | "off";
  onWritten?: (on: boolean) => void;
}) {
  const change = async (on: boolean) => {
    const written = await settings.write(setting, on ? "on" : "off");
    if (written.ok) onWritten?.(on);
  };
  return (
    <Switch
      label={t(label)}
      hint={t(hint)}
      checked={isOn(settings.value(setting, fallback))}
      onChange={(on) => void change(on)}
    />
  );
}

export function AppearancePanel({ settings }: { settings: Settings }) {
  return (
    <>
      <SettingChoice settings={settings} setting="theme" label="settings.theme" values={["system", "light", "dark"]} />
      <SettingChoice
        settings={settings}
        setting="density"
        label="settings.density"
        values={["comfortable", "compact"]}
      />
    </>
  );
}

export function ReadingPanel({ settings, allowedSenders }: { settings: Settings; allowedSenders: readonly string[] }) {
  // A failed removal leaves the sender listed, as a failed write leaves a control as stored.
  const remove = useEngineAction("removeAllowedSender", { silent: () => true });
  return (
    <>
      <SettingChoice
        settings={settings}
        setting="remote_images"
        label="settings.remoteImages"
        values={["ask", "always"]}
      />
      {allowedSenders.length > 0 && (
        <div className="kw-settings-block">
          <div className="kw-switch-label">{t("settings.allowedSenders")}</div>
          <ul className="kw-settings-list">
            {allowedSenders.map((sender) => (
              <li key={sender} className="kw-settings-list-row">
                <span className="kw-mono kw-selectable">{sender}</span>
                <Button aria-label={`${t("action.remove")} ${sender}`} onClick={() => void remove(sender)}>
                  {t("action.remove")}
                </Button>
              </li>
            ))}
          </ul>
        </div>
      )}
      <SettingSwitch
        settings={settings}
        setting="undo_send"
        label="settings.undoSend"
        hint="settings.undoSendHint"
        isOn={(v) => v === "on"}
        fallback="off"
      />
    </>
  );
}

export function NotificationsPanel({
  settings,
  accounts,
  check,
}: {
  settings: Settings;
  accounts: readonly AccountView[];
  check: ReactNode;
}) {
  const notify = useAccountSwitch("setNotify");
  return (
    <>
      <SettingSwitch
        settings={settings}
        setting="notifications"
        label="settings.notifyNewMail"
        hint="settings.notifyNewMailHint"
        isOn={(v) => v !== "off"}
        fallback="on"
      />
      {check}
      {accounts.map((a) => (
        <Switch
          key={a.id}
          label={a.address}
          mono
          checked={notify.value(a.id, a.notify)}
          onChange={(on) => void notify.write(a.id, on)}
        />
      ))}
    </>
  );
}

/** The default of keep running: the window closes to the tray everywhere but on mac. */
export const keepRunningDefault = (desk: Desk): "on" | "off" => (desk === "mac" ? "off" : "on");

/** Start at login as the dialog read it (null until known) and the way to change it. */
export interface LoginItem {
  enabled: boolean | null;
  set: (on: boolean) => void;
}

/** Changes start at login (a failure is ignored), then shows what it reads back, or the asked-for value. */
export async function changeStartAtLogin(on: boolean): Promise<boolean> {
  await startAtLogin.setEnabled(on).catch(() => {});
  try {
    return await startAtLogin.isEnabled();
  } catch {
    return on;
  }
}

function DefaultMailApp() {
  const [line, setLine] = useState<{ text: string; error: boolean } | null>(null);
  const [lede, rest] = splitAt(t("settings.defaultMail.lede"), "mailto:");
  const make = async () => {
    try {
      const text = await mailClient.makeDefaultMailApp();
      setLine({ text: text == null ? "" : String(text), error: false });
    } catch (e) {
      setLine({ text: errorText(e), error: true });
    }
  };
  return (
    <div className="kw-settings-row">
      <div className="kw-switch-text">
        <div className="kw-switch-label">{t("settings.defaultMail")}</div>
        <div className="kw-switch-hint">
          {lede}
          {rest !== null && (
            <>
              <span className="kw-mono">mailto:</span>
              {rest}
            </>
          )}
        </div>
        {line && <Outcome failed={line.error} text={line.text} />}
      </div>
      <Button onClick={() => void make()}>{t("settings.defaultMail.make")}</Button>
    </div>
  );
}

/** The text before the first `part`, and what follows it (null when it is absent). */
function splitAt(text: string, part: string): [string, string | null] {
  const i = text.indexOf(part);
  return i < 0 ? [text, null] : [text.slice(0, i), text.slice(i + part.length)];
}

export function ComputerPanel({ settings, desk, login }: { settings: Settings; desk: Desk; login: LoginItem }) {
  return (
    <>
      <Switch
        label={t("settings.openAtLogin")}
        checked={login.enabled === true}
        disabled={login.enabled === null}
        onChange={login.set}
      />
      <SettingSwitch
        settings={settings}
        setting="keep_in_tray"
        label="settings.keepRunning"
        hint="settings.keepRunningHint"
        isOn={(v) => v === "on"}
        fallback={keepRunningDefault(desk)}
        onWritten={(on) => void mailClient.setKeepInTray(on).catch(() => {})}
      />
      <DefaultMailApp />
    </>
  );
}
