// One recurring send: its header, actions, notices, next sends, people, template and history.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { askDialog, mailClient } from "../engine/client";
import type { RecurringRun, RecurringSend, RecurringSendDetail } from "../engine/contract";
import { errorText } from "../engine/errors";
import { Badge, Button, Card } from "../kit";
import { lookupText } from "../texts/translate";
import { DateTile, type TileTone } from "./DateTile";
import { PersonAvatar } from "./People";
import { recurringKeys, recurringQueries } from "./queries";
import { nextWhen, peopleText, sentTimes, statusKey, whenText } from "./rules";
import { useRecurringScreen } from "./store";
import { t } from "./texts";

export const STATUS_CHIP: Record<string, string> = { active: "green", paused: "amber", ended: "gray" };
const DOT: Record<string, string> = {
  running: "var(--c-accent)",
  sent: "var(--c-success)",
  partial: "var(--c-warning)",
  failed: "var(--c-error)",
};

export const tone = (status: string): TileTone =>
  status === "active" ? "active" : status === "paused" ? "paused" : status === "ended" ? "ended" : "plain";
const lastText = (status: string) => lookupText(`recurring.last.${status}`) ?? status;

function Dot({ color }: { color: string }) {
  return <span className="kw-rec-dot" style={{ background: color }} aria-hidden="true" />;
}

type Action = "pause" | "resume" | "skip" | "run";

/** The flash of an action from what its method answered. */
export function actionFlash(action: Action, answer: unknown): string {
  switch (action) {
    case "pause":
      return t("recurring.flash.paused");
    case "resume":
      return t("recurring.flash.resumed", { when: nextWhen(answer) });
    case "skip":
      return t("recurring.flash.skipped", { when: nextWhen(answer) });
    case "run":
      return t("recurring.flash.sendingNow");
  }
}

function endsText(send: RecurringSend): string {
  if (send.end.kind === "after" && send.end.afterCount !== null)
    return t("recurring.mobile.afterCount", { n: send.end.afterCount });
  if (send.end.kind === "on" && send.end.onDate) return t("recurring.desktop.endsOn", { date: send.end.onDate });
  return t("recurring.ends.never");
}

function RunRow({ run, zone }: { run: RecurringRun; zone: string }) {
  const [open, setOpen] = useState(false);
  const at = Date.parse(run.startedAt ?? run.occurrenceAt);
  return (
    <li className="kw-rec-run">
      <button type="button" className="kw-rec-run-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <Dot color={DOT[run.status] ?? "var(--c-fg-3)"} />
        <span className="kw-rec-run-when">{Number.isNaN(at) ? "" : whenText(at, zone)}</span>
        <span className="kw-rec-run-kind">
          {t(run.trigger === "manual" ? "recurring.run.manual" : "recurring.run.schedule")} · {lastText(run.status)}
        </span>
        <span className={run.failedCount !== 0 ? "kw-rec-alert" : undefined}>
          {t("recurring.run.counts", { sent: run.sentCount, total: run.recipientCount })}
        </span>
      </button>
      {open && (
        <div className="kw-rec-run-body">
          {run.error && <p className="kw-rec-alert">{run.error}</p>}
          <ul>
            {run.results.map((r) => (
              <li key={r.email} className="kw-rec-result">
                <Dot color={r.status === "sent" ? "var(--c-success)" : "var(--c-error)"} />
                <span className="kw-mono">{r.email}</span>
                <span>
                  {r.status === "sent"
                    ? t("recurring.desktop.result.sent")
                    : r.error || t("recurring.desktop.result.failed")}
                </span>
              </li>
            ))}
          </ul>
        </div>
      )}
    </li>
  );
}

export function Detail({ accountId, id }: { accountId: string; id: string }) {
  const queryClient = useQueryClient();
  const screen = useRecurringScreen();
  const detail = useQuery(recurringQueries.detail(accountId, id));
  const [busy, setBusy] = useState(false);
  if (detail.isPending) return <div className="kw-rec-detail" />;
  if (detail.isError)
    return (
      <div className="kw-rec-detail">
        <p role="alert">{errorText(detail.error)}</p>
        <Button onClick={() => void detail.refetch()}>Retry</Button>
      </div>
    );
  const send: RecurringSendDetail = detail.data;
  const ended = send.status === "ended";
  const running = send.runs.some((r) => r.status === "running");
  const next = send.nextRunAt ? Date.parse(send.nextRunAt) : null;
  const zone = send.rule.timezone;

  const act = async (action: Action) => {
    setBusy(true);
    try {
      const calls = {
        pause: () => mailClient.recurringUpdate(accountId, id, { status: "paused" }),
        resume: () => mailClient.recurringUpdate(accountId, id, { status: "active" }),
        skip: () => mailClient.recurringSkip(accountId, id),
        run: () => mailClient.recurringRun(accountId, id),
      };
      const answer: unknown = await calls[action]();
      screen.set({ flash: actionFlash(action, answer) });
      void queryClient.invalidateQueries({ queryKey: recurringKeys.list(accountId) });
    } catch (e) {
      screen.set({ flash: `!${errorText(e)}` });
    } finally {
      setBusy(false);
    }
  };
  const remove = async () => {
    if (!(await askDialog(t("recurring.deleteConfirm", { name: send.name }), t("recurring.delete")))) return;
    try {
      await mailClient.recurringDelete(accountId, id);
    } catch (e) {
      screen.set({ flash: `!${errorText(e)}` });
      return;
    }
    screen.set({ selectedId: null, flash: t("recurring.flash.deleted") });
    queryClient.removeQueries({ queryKey: recurringKeys.detail(accountId, id), exact: true });
    void queryClient.invalidateQueries({ queryKey: recurringKeys.list(accountId) });
  };
  const off = busy || running;
  const upcoming = ended ? [] : send.upcoming.slice(0, 5);
  return (
    <div className="kw-rec-detail">
      <header className="kw-rec-head">
        {!ended && <DateTile at={next} zone={zone} size={64} tone={tone(send.status)} />}
        <div className="kw-rec-head-text">
          <h2>
            {send.name} <Badge kind={STATUS_CHIP[send.status] ?? "gray"}>{t(statusKey(send.status))}</Badge>
          </h2>
          {send.summary && <p>{send.summary}</p>}
          <p className="kw-rec-muted">
            {t("recurring.from", { address: send.sender.address })} · {sentTimes(send.runCount)}
            {send.lastRunStatus && (
              <span className="kw-rec-last">
                {" "}
                · <Dot color={DOT[send.lastRunStatus] ?? "var(--c-fg-3)"} /> {lastText(send.lastRunStatus)}
              </span>
            )}
          </p>
        </div>
      </header>
      <div className="kw-rec-actions">
        {!ended && send.status === "active" && (
          <Button disabled={off} onClick={() => void act("pause")}>
            {t("recurring.pause")}
          </Button>
        )}
        {!ended && send.status === "paused" && (
          <Button disabled={off} onClick={() => void act("resume")}>
            {t("recurring.resume")}
          </Button>
        )}
        <Button disabled={off || send.status !== "active"} onClick={() => void act("skip")}>
          {t("recurring.skip")}
        </Button>
        <Button disabled={off || ended} onClick={() => void act("run")}>
          {t("recurring.sendNow")}
        </Button>
        <Button disabled={off} onClick={() => screen.set({ editor: { mode: "edit", id }, flash: null })}>
          {t("recurring.edit")}
        </Button>
        <span className="kw-rec-spacer" />
        <Button danger disabled={off} onClick={() => void remove()}>
          {t("recurring.delete")}
        </Button>
      </div>
      {send.pausedReason ? (
        <p className="kw-rec-notice">{t("recurring.pausedBecause", { why: send.pausedReason })}</p>
      ) : (
        !send.template.available && <p className="kw-rec-notice">{t("recurring.templateUnavailable")}</p>
      )}
      <section>
        <h3>{t("recurring.upcoming")}</h3>
        {upcoming.length === 0 ? (
          <p className="kw-rec-muted">{t("recurring.noNext")}</p>
        ) : (
          <div className="kw-rec-tiles">
            {upcoming.map((t) => (
              <DateTile
                key={t}
                at={Date.parse(t)}
                zone={zone}
                size={64}
                tone={send.status === "paused" ? "paused" : "active"}
                caption
              />
            ))}
          </div>
        )}
      </section>
      <div className="kw-rec-cards">
        <Card className="kw-rec-card">
          <h3>
            {t("recurring.to")} · {peopleText(send.recipients.length)}
          </h3>
          <ul className="kw-rec-people">
            {send.recipients.map((r) => (
              <li key={r.email}>
                <PersonAvatar name={r.name} email={r.email} size={28} />
                <span>{r.name}</span>
                <span className="kw-mono kw-rec-muted">{r.email}</span>
              </li>
            ))}
          </ul>
          <p className="kw-rec-muted">{t("recurring.toHint")}</p>
        </Card>
        <Card className="kw-rec-card">
          <h3>{t("recurring.template")}</h3>
          <p className={send.template.available ? undefined : "kw-rec-struck"}>{send.template.name}</p>
          <p>{send.subject || send.template.subject}</p>
          {Object.entries(send.variables ?? {}).map(([k, v]) => (
            <p key={k} className="kw-mono">
              {`{{${k}}}`} {String(v)}
            </p>
          ))}
          <p>
            {t("recurring.ends.label")}: {endsText(send)}
          </p>
        </Card>
      </div>
      <section>
        <h3>{t("recurring.history")}</h3>
        {send.runs.length === 0 ? (
          <p className="kw-rec-muted">{t("recurring.historyEmpty")}</p>
        ) : (
          <ul className="kw-rec-runs">
            {send.runs.map((r) => (
              <RunRow key={r.id} run={r} zone={zone} />
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
