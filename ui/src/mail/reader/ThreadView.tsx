// An open conversation: subject and summary, its notices, each item (collapsed to a line or
// whole, with its sender check, blocked-image bar, safety note, body and attachments), and the
// actions under it.
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { appStore, useAppStore } from "../../app/store";
import { Composer, continueDraft, startResend } from "../../compose/entry";
import { mailClient } from "../../engine/client";
import type { MessageView, MessageViewItem } from "../../engine/contract";
import type { Desk } from "../../engine/desk";
import { errorText } from "../../engine/errors";
import { QUERY } from "../../engine/names";
import { queryKeys } from "../../engine/query";
import { Avatar, Badge, Button, Icon, LabelChip, badgeKind } from "../../kit";
import { dayAndTime, paragraphs, stateWord } from "../../texts/format";
import { MessageFrame } from "../frame/MessageFrame";
import { longDate, movedFlash, type ListActions } from "../list/actions";
import { t } from "../texts";
import { AttachmentChip } from "./AttachmentChip";
import { bounceText, defaultExpanded, safetyNote, threadSummary } from "./readerRules";

export interface ThreadViewProps {
  view: MessageView;
  desk: Desk;
  actions: ListActions;
  now?: () => number;
}

export function ThreadView({ view, desk, actions, now = Date.now }: ThreadViewProps) {
  const { row, items } = view;
  const [opened, setOpened] = useState<ReadonlySet<string>>(() => new Set());
  const [scheduling, setScheduling] = useState(false);
  const queryClient = useQueryClient();
  const expanded = defaultExpanded(items, row.id);
  const bounced = items.find((i) => i.outgoing && i.status === "bounced");
  const replying = useAppStore((s) => (s.mode === "reply" ? s.draftId : null));
  const reading = useAppStore((s) => s.mode === "read");

  const cancelScheduled = async (edit: boolean) => {
    setScheduling(true);
    try {
      // The cancelled send is a draft again, under the id the engine answers with.
      const draft = await mailClient.cancelScheduled(row.id);
      void queryClient.invalidateQueries({ queryKey: [QUERY.list] });
      if (edit) await continueDraft(draft.id.replace(/^draft:/, ""));
      else appStore.get().set({ selectedId: null, flash: t("later.cancelledFlash") });
    } catch (e) {
      appStore.get().setFlash(`!${errorText(e)}`);
    } finally {
      setScheduling(false);
    }
  };

  const discardDraft = async () => {
    try {
      await mailClient.deleteDraft(row.id);
    } catch (e) {
      appStore.get().setFlash(`!${errorText(e)}`);
      return;
    }
    void queryClient.invalidateQueries({ queryKey: [QUERY.list] });
    appStore.get().set({ selectedId: null, flash: t("flash.draftDiscarded") });
  };

  const notSpam = async () => {
    try {
      await mailClient.setFlags([row.id], { folder: "inbox" });
    } catch {
      // not spam ignores failures: the next sync shows the truth
    }
    void queryClient.invalidateQueries({ queryKey: [QUERY.list] });
    appStore.get().set({ selectedId: null, flash: movedFlash("inbox") });
  };

  const folder = row.folder;
  return (
    <article className="kw-thread">
      <h2 className="kw-thread-subject kw-selectable">{view.subject || t("list.noSubject")}</h2>
      <p className="kw-thread-summary">
        {row.label && <LabelChip color={row.labelColor ?? "#8b919d"}>{row.label}</LabelChip>}
        <span>{threadSummary(row, items.length)}</span>
      </p>

      {bounced && (
        <div className="kw-thread-notice kw-thread-notice-error" role="alert">
          <strong>{t("thread.bounced.title")}</strong>
          <span>{bounceText(bounced)}</span>
          <Button onClick={() => void startResend(row)}>{t("action.editResend")}</Button>
        </div>
      )}
      {row.scheduledAt !== null ? (
        <p className="kw-thread-notice">{t("later.scheduledNote", { when: longDate(row.scheduledAt) })}</p>
      ) : (
        row.scheduleError && (
          <p className="kw-thread-notice kw-thread-notice-warning">{t("later.notSent", { why: row.scheduleError })}</p>
        )
      )}
      {row.snoozedUntil !== null && (
        <p className="kw-thread-notice">{t("snooze.note", { when: longDate(row.snoozedUntil) })}</p>
      )}

      {items.map((item) =>
        expanded.has(item.id) || opened.has(item.id) ? (
          <ThreadItem key={item.id} item={item} desk={desk} now={now} messageId={row.id} />
        ) : (
          <button
            key={item.id}
            type="button"
            className="kw-thread-collapsed"
            onClick={() => setOpened(new Set([...opened, item.id]))}
          >
            <Avatar name={item.fromName || item.from} color={item.avatarColor} size={28} />
            <span className="kw-thread-collapsed-name" title={item.fromName || item.from}>
              {item.fromName || item.from}
            </span>
            <span className="kw-thread-collapsed-text">{(item.text ?? "").slice(0, 120)}</span>
            <span className="kw-thread-date">{dayAndTime(item.occurredAt, now())}</span>
          </button>
        ),
      )}

      {replying !== null && <Composer key={replying} draftId={replying} inline now={now} />}

      {reading && (
        <div className="kw-thread-actions">
          {!row.outgoing && folder !== "spam" && folder !== "trash" && (
            <>
              <Button icon="reply" onClick={() => void actions.reply("reply")}>
                {t("action.reply")}
              </Button>
              <Button onClick={() => void actions.reply("replyAll")}>{t("action.replyAll")}</Button>
              <Button onClick={() => void actions.reply("forward")}>{t("action.forward")}</Button>
            </>
          )}
          {row.outgoing && folder !== "drafts" && (
            <Button onClick={() => void actions.reply("forward")}>{t("action.forward")}</Button>
          )}
          {row.scheduledAt !== null && (
            <>
              <Button disabled={scheduling} onClick={() => void cancelScheduled(true)}>
                {t("later.edit")}
              </Button>
              <Button disabled={scheduling} onClick={() => void cancelScheduled(false)}>
                {t("later.cancel")}
              </Button>
            </>
          )}
          {folder === "drafts" && row.scheduledAt === null && (
            <>
              <Button variant="primary" onClick={() => void continueDraft(row.id)}>
                {t("action.continueEditing")}
              </Button>
              <Button danger onClick={() => void discardDraft()}>
                {t("action.discardDraft")}
              </Button>
            </>
          )}
          {folder === "spam" && <Button onClick={() => void notSpam()}>Not spam — move to Inbox</Button>}
        </div>
      )}
    </article>
  );
}

function SenderCheck({ item }: { item: MessageViewItem }) {
  const auth = item.auth;
  if (item.outgoing || !auth) return null;
  return (
    <p className="kw-thread-auth">
      {auth.ok ? (
        <Badge kind="green">{t("thread.verified")}</Badge>
      ) : auth.failChip ? (
        <Badge kind="red">{auth.failChip}</Badge>
      ) : (
        <Badge kind="amber">{t("thread.unverified")}</Badge>
      )}
      {auth.note && <span className="kw-thread-auth-note">{auth.note}</span>}
    </p>
  );
}

export function ThreadItem({
  item,
  desk,
  now,
  messageId,
}: {
  item: MessageViewItem;
  desk: Desk;
  now: () => number;
  messageId: string;
}) {
  const queryClient = useQueryClient();
  const name = item.fromName || item.from;
  const recipients =
    t("thread.to", { to: item.to }) + (item.cc.length > 0 ? t("thread.ccSuffix", { cc: item.cc.join(", ") }) : "");
  const always = t("thread.alwaysFor", { sender: item.from });
  const note = safetyNote(item);
  const allow = async (always: boolean) => {
    try {
      await mailClient.allowImages(item.id, always);
    } catch (e) {
      appStore.get().setFlash(`!${errorText(e)}`);
    }
    void queryClient.invalidateQueries({ queryKey: queryKeys.message(messageId) });
  };
  return (
    <section className="kw-thread-item" aria-label={name}>
      <header className="kw-thread-item-head">
        <Avatar name={name} color={item.outgoing ? "var(--c-accent)" : item.avatarColor} size={36} />
        <div className="kw-thread-item-who">
          <p title={`${name} ${item.from}`}>
            <strong>{name}</strong> <span className="kw-thread-address">{item.from}</span>
          </p>
          <p className="kw-thread-to" title={recipients}>
            {recipients}
          </p>
        </div>
        {item.outgoing && item.status && <Badge kind={badgeKind(item.status)}>{stateWord(item.status)}</Badge>}
        <span className="kw-thread-date">{dayAndTime(item.occurredAt, now())}</span>
      </header>
      <SenderCheck item={item} />
      {item.html !== null && item.blockedImages > 0 && !item.imagesAllowed && (
        <div className="kw-thread-images">
          <Icon name="image" size={15} />
          <span>
            {item.blockedImages === 1
              ? t("thread.imageBlocked")
              : t("thread.imagesBlocked", { count: item.blockedImages })}
          </span>
          <Button onClick={() => void allow(false)}>{t("thread.loadImages")}</Button>
          <Button title={always} onClick={() => void allow(true)}>
            <span className="kw-ellipsis">{always}</span>
          </Button>
        </div>
      )}
      {note && (
        <div className="kw-thread-safety" role="note" aria-label={t("safety.label")}>
          {note.files && (
            <>
              <p className="kw-thread-safety-heading">
                <Icon name="shield" size={15} />
                {note.files.heading}
              </p>
              {note.files.lines.map((l) => (
                <p key={l}>{l}</p>
              ))}
              {note.files.closing && <p>{note.files.closing}</p>}
            </>
          )}
          {note.links && (
            <>
              <p className="kw-thread-safety-heading">
                <Icon name="shield" size={15} />
                {note.links.heading}
              </p>
              {note.links.lines.map((l) => (
                <p key={l}>{l}</p>
              ))}
            </>
          )}
        </div>
      )}
      <div className="kw-thread-body">
        {item.bodyExpired ? (
          <p className="kw-thread-expired">{t("thread.bodyExpired")}</p>
        ) : item.html !== null ? (
          <MessageFrame
            html={item.html}
            desk={desk}
            allowRemote={item.imagesAllowed}
            flaggedLinks={item.outgoing ? null : (item.safety?.links ?? null)}
          />
        ) : (
          paragraphs(item.text ?? "").map((p, i) => (
            <p key={i} className="kw-thread-paragraph kw-selectable">
              {p}
            </p>
          ))
        )}
      </div>
      {item.attachments.length > 0 && (
        <div className="kw-thread-attachments">
          {item.attachments.map((a) => (
            <AttachmentChip key={a.id} messageId={item.id} attachment={a} desk={desk} />
          ))}
        </div>
      )}
    </section>
  );
}
