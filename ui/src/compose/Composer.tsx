// The composers: the full one in the reader pane (new messages, forwards, resends, continued
// drafts) and the inline reply under a conversation. Both stand on one DraftEditor, which lives
// as long as the composer is on screen.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import {
  useEffect,
  useId,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type KeyboardEvent,
  type RefObject,
} from "react";
import { appStore } from "../app/store";
import { mailClient } from "../engine/client";
import type { Draft, FromOption, OutboxItem } from "../engine/contract";
import { detectDesk } from "../engine/desk";
import { useEngineEvent } from "../engine/hooks";
import { engineQueries } from "../engine/queries";
import { Button, Icon, IconButton } from "../kit";
import { MessageFrame } from "../mail/frame/MessageFrame";
import { LaterPicker } from "../mail/LaterPicker";
import { longDate } from "../mail/list/dates";
import { formatSize } from "../texts/format";
import { AUTOSAVE_MS, DraftEditor, type EditorState } from "./draftEditor";
import { splitAddressField } from "./mailto";
import { isBlankBody, sendLaterChoices, type BodyEdit } from "./rules";
import { composeKeys, TemplatePanel, TemplatePicker } from "./Templates";
import { attachedFileIds, runMark, Tools, type BodyHandle } from "./Tools";
import "./compose.css";
import { t } from "./texts";

export const SIGNATURE_STALE_MS = 60000;

/** The editor of the draft while the composer is mounted: loaded, autosaved, closed on leaving. */
export function useDraftEditor(draftId: string): { editor: DraftEditor; state: EditorState } {
  const queryClient = useQueryClient();
  const editor = useMemo(() => new DraftEditor(draftId, { queryClient }), [draftId, queryClient]);
  useEffect(() => {
    editor.open();
    void editor.load();
    const timer = setInterval(() => void editor.save(), AUTOSAVE_MS);
    return () => {
      clearInterval(timer);
      void editor.close();
    };
  }, [editor]);
  useEngineEvent("draftReplaced", (event) => {
    if (event.draftId === editor.id) editor.replaced();
  });
  const state = useSyncExternalStore(editor.subscribe, editor.getState);
  return { editor, state };
}

/** The body field's handle for the tools: edits go through the editor, the selection follows. */
function useBody(editor: DraftEditor, ref: RefObject<HTMLTextAreaElement | null>): BodyHandle {
  return useMemo(
    () => ({
      ref,
      text: () => editor.getState().d?.body ?? "",
      apply: (edit: BodyEdit) => {
        editor.update({ body: edit.text });
        requestAnimationFrame(() => {
          const el = ref.current;
          if (!el) return;
          el.focus();
          el.setSelectionRange(edit.start, edit.end);
        });
      },
    }),
    [editor, ref],
  );
}

/** Cmd (mac) or Ctrl with Enter sends; Cmd or Ctrl with B or I marks the selection. */
function bodyKeys(body: BodyHandle, send: () => void) {
  const mac = detectDesk() === "mac";
  return (e: KeyboardEvent<HTMLElement>) => {
    const mod = mac ? e.metaKey : e.ctrlKey;
    if (mod && !e.altKey && e.key === "Enter") {
      e.preventDefault();
      send();
      return;
    }
    if ((e.metaKey || e.ctrlKey) && !e.altKey && e.target === body.ref.current) {
      const k = e.key.toLowerCase();
      if (k === "b" || k === "i") {
        e.preventDefault();
        runMark(body, k === "b" ? "bold" : "italic");
      }
    }
  };
}

/** An address list as one monospace field: shown joined by ", ", split at every edit. */
function AddressField({
  id,
  label,
  list,
  onChange,
  autoFocus,
}: {
  id: string;
  label: string;
  list: string[];
  onChange: (l: string[]) => void;
  autoFocus?: boolean;
}) {
  const [text, setText] = useState(() => list.join(", "));
  const [focused, setFocused] = useState(false);
  const joined = list.join(", ");
  if (!focused && text !== joined && splitAddressField(text).join(", ") !== joined) setText(joined);
  return (
    <div className="kw-compose-row">
      <label className="kw-compose-label" htmlFor={id}>
        {label}
      </label>
      <input
        id={id}
        className="kw-compose-input kw-mono"
        value={text}
        autoFocus={autoFocus}
        spellCheck={false}
        onFocus={() => setFocused(true)}
        onBlur={() => {
          setFocused(false);
          setText(list.join(", "));
        }}
        onChange={(e) => {
          setText(e.target.value);
          onChange(splitAddressField(e.target.value));
        }}
      />
    </div>
  );
}

/** The From select: every address the user may send from, aliases by their id. */
function FromPicker({ draft, editor, compact }: { draft: Draft; editor: DraftEditor; compact?: boolean }) {
  const options = useQuery(engineQueries.fromOptions());
  const id = useId();
  const list: FromOption[] = options.data ?? [];
  const current = list.find((o) =>
    draft.fromAliasId !== null
      ? o.aliasId === draft.fromAliasId
      : o.aliasId === null && o.address === draft.fromAddress,
  );
  const valueOf = (o: FromOption) => o.aliasId ?? o.address;
  return (
    <select
      id={id}
      aria-label={t("compose.from")}
      className={`kw-input kw-compose-from${compact ? " kw-compose-from-compact" : ""}`}
      value={current ? valueOf(current) : (draft.fromAddress ?? "")}
      onChange={(e) => {
        const o = list.find((x) => valueOf(x) === e.target.value);
        if (!o) return;
        const otherAccount = o.accountId !== draft.accountId;
        editor.update({ accountId: o.accountId, fromAddress: o.address, fromAliasId: o.aliasId });
        if (otherAccount && draft.templateId !== null) void editor.chooseTemplate(null);
      }}
    >
      {!current && <option value={draft.fromAddress ?? ""}>{draft.fromAddress ?? ""}</option>}
      {list.map((o) => (
        <option key={valueOf(o)} value={valueOf(o)}>
          {o.address}
        </option>
      ))}
    </select>
  );
}

function SignaturePreview({ draft }: { draft: Draft }) {
  const options = useQuery(engineQueries.fromOptions());
  const desk = useMemo(() => detectDesk(), []);
  const address =
    draft.fromAddress ??
    options.data?.find((o) => o.accountId === draft.accountId && o.aliasId === null)?.address ??
    null;
  const signature = useQuery({
    queryKey: composeKeys.signaturePreview(draft.accountId, address ?? ""),
    queryFn: () => mailClient.signaturePreview(draft.accountId, address ?? ""),
    staleTime: SIGNATURE_STALE_MS,
    enabled: address !== null,
  });
  if (!signature.data) return null;
  return (
    <section className="kw-compose-signature" aria-label={t("signature.label", { name: signature.data.name })}>
      <p className="kw-compose-signature-head">
        <strong>{t("signature.label", { name: signature.data.name })}</strong> <span>{t("signature.note")}</span>
      </p>
      <MessageFrame html={signature.data.html} desk={desk} allowRemote flaggedLinks={null} />
    </section>
  );
}

function AttachmentChips({ draft, editor }: { draft: Draft; editor: DraftEditor }) {
  if (draft.attachments.length === 0) return null;
  return (
    <ul className="kw-compose-chips" aria-label={t("filter.attachments")}>
      {draft.attachments.map((a, i) => {
        const failed = a.state === "failed";
        const sized = a.state === "ready" || a.state.startsWith("file:");
        return (
          <li
            key={`${i}-${a.filename}`}
            className={`kw-compose-chip${failed ? " kw-compose-chip-failed" : ""}`}
            title={failed ? (a.error ?? undefined) : undefined}
          >
            <Icon name="paperclip" size={14} />
            <span className="kw-compose-chip-name">{a.filename}</span>
            <span className="kw-compose-chip-state">
              {sized ? formatSize(a.sizeBytes) : failed ? (a.error ?? t("status.failed")) : t("compose.uploading")}
            </span>
            <IconButton
              icon="close"
              title={t("compose.removeAttachment", { name: a.filename })}
              onClick={() => void editor.removeAttachment(i)}
            />
          </li>
        );
      })}
    </ul>
  );
}

/** The error line: an alert that scrolls into view whenever it changes. */
function ErrorLine({ error }: { error: string | null }) {
  const line = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    if (error !== null) line.current?.scrollIntoView?.({ block: "nearest" });
  }, [error]);
  if (error === null) return null;
  return (
    <p ref={line} className="kw-compose-error" role="alert">
      {error}
    </p>
  );
}

function SaveState({ saved }: { saved: EditorState["saved"] }) {
  const text = saved === "saving" ? t("compose.saving") : saved === "saved" ? t("compose.draftSaved") : "";
  return (
    <span className="kw-compose-saved" aria-live="polite">
      {text}
    </span>
  );
}

interface BarProps {
  editor: DraftEditor;
  state: EditorState & { d: Draft };
  body: BodyHandle;
  onDiscard: () => void;
  onSend: () => void;
  onSendLater: (at: number) => void;
  sendDisabled: boolean;
  onTemplate: () => void;
  now: () => number;
}

function BottomBar({ editor, state, body, onDiscard, onSend, onSendLater, sendDisabled, onTemplate, now }: BarProps) {
  return (
    <div className="kw-compose-bar">
      <Tools
        body={body}
        templated={state.d.templateId !== null}
        onAttach={(images) => void editor.attach(images)}
        onTemplate={onTemplate}
        files={{
          accountId: state.d.accountId,
          attached: attachedFileIds(state.d.attachments),
          onAttach: (rows) => editor.attachFromFiles(rows),
        }}
      />
      <SaveState saved={state.saved} />
      <span className="kw-compose-bar-end">
        <Button onClick={onDiscard}>{t("action.discard")}</Button>
        <span className="kw-compose-send">
          <Button variant="primary" icon="send" disabled={sendDisabled} onClick={onSend}>
            {t("action.send")}
          </Button>
          <LaterPicker
            label={t("later.sendLater")}
            menuLabel={t("later.menu")}
            choices={sendLaterChoices(now())}
            now={now}
            confirmLabel={t("later.schedule")}
            disabled={sendDisabled}
            onPick={onSendLater}
          />
        </span>
      </span>
    </div>
  );
}

const scheduledFlash = (to: string, at: number) => t("later.scheduledFlash", { to, when: longDate(at) });
/** The flash after Send, read from the entry the engine answered (it may be one already on its way). */
const sentFlash = (item: OutboxItem, sent: string) =>
  item.sendAt !== null ? scheduledFlash(item.to, item.sendAt) : sent;

function FullComposer({ draftId, now }: { draftId: string; now: () => number }) {
  const { editor, state } = useDraftEditor(draftId);
  const d = state.d;
  const bodyRef = useRef<HTMLTextAreaElement>(null);
  const body = useBody(editor, bodyRef);
  const [showCopies, setShowCopies] = useState<boolean | null>(null);
  const [picking, setPicking] = useState(false);
  const ids = useId();
  if (d && showCopies === null) setShowCopies(d.cc.length > 0 || d.bcc.length > 0);
  if (!d) return <ErrorLine error={state.error} />;

  const done = (flash: string) => appStore.get().set({ mode: "read", draftId: null, selectedId: null, flash });
  const sent = (item: OutboxItem, from: string) => done(sentFlash(item, t("flash.sent", { to: item.to, from })));
  const send = () => {
    if (!state.sending) void editor.send(sent);
  };
  const sendLater = (at: number) => void editor.send(sent, at);
  const discard = async () => {
    await editor.discard();
    done(t("flash.draftDiscarded"));
  };
  const full = { ...state, d };
  return (
    <section className="kw-compose" aria-label={t("compose.newMessage")} onKeyDown={bodyKeys(body, send)}>
      <div className="kw-compose-row">
        <span className="kw-compose-label">{t("compose.from")}</span>
        <FromPicker draft={d} editor={editor} />
      </div>
      <div className="kw-compose-row-wrap">
        <AddressField
          id={`${ids}-to`}
          label={t("compose.to")}
          list={d.to}
          onChange={(to) => editor.update({ to })}
          autoFocus={d.to.length === 0}
        />
        {!showCopies && (
          <button type="button" className="kw-compose-link-btn" onClick={() => setShowCopies(true)}>
            {t("compose.ccBcc")}
          </button>
        )}
      </div>
      <ErrorLine error={state.error} />
      {showCopies && (
        <>
          <AddressField id={`${ids}-cc`} label={t("compose.cc")} list={d.cc} onChange={(cc) => editor.update({ cc })} />
          <AddressField
            id={`${ids}-bcc`}
            label={t("compose.bcc")}
            list={d.bcc}
            onChange={(bcc) => editor.update({ bcc })}
          />
        </>
      )}
      <div className="kw-compose-row">
        <label className="kw-compose-label" htmlFor={`${ids}-subject`}>
          {t("compose.subject")}
        </label>
        <input
          id={`${ids}-subject`}
          className="kw-compose-input"
          placeholder={t("compose.subjectPlaceholder")}
          value={d.subject}
          onChange={(e) => editor.update({ subject: e.target.value })}
        />
      </div>
      {d.templateId !== null ? (
        <TemplatePanel
          draft={d}
          onVariables={(variables) => editor.update({ variables })}
          onChange={() => setPicking(true)}
          onRemove={() => void editor.chooseTemplate(null)}
        />
      ) : (
        <BodyField
          fieldRef={bodyRef}
          value={d.body}
          label={t("compose.bodyPlaceholder")}
          onChange={(text) => editor.update({ body: text })}
          focus={d.to.length > 0 ? "start" : null}
          full
        />
      )}
      <SignaturePreview draft={d} />
      <AttachmentChips draft={d} editor={editor} />
      <BottomBar
        editor={editor}
        state={full}
        body={body}
        onDiscard={() => void discard()}
        onSend={send}
        onSendLater={sendLater}
        sendDisabled={state.sending}
        onTemplate={() => setPicking(true)}
        now={now}
      />
      <TemplatePicker
        draft={d}
        open={picking}
        onClose={() => setPicking(false)}
        onPick={(id) => void editor.chooseTemplate(id)}
      />
    </section>
  );
}

function BodyField({
  fieldRef,
  value,
  label,
  onChange,
  focus,
  full,
}: {
  fieldRef: RefObject<HTMLTextAreaElement | null>;
  value: string;
  label: string;
  onChange: (text: string) => void;
  focus: "start" | "end" | null;
  full?: boolean;
}) {
  useLayoutEffect(() => {
    const el = fieldRef.current;
    if (!el || focus === null) return;
    el.focus();
    const at = focus === "end" ? el.value.length : 0;
    el.setSelectionRange(at, at);
    // focused once, when the field first shows
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return (
    <textarea
      ref={fieldRef}
      className={`kw-compose-body${full ? " kw-compose-body-full" : ""}`}
      aria-label={label}
      placeholder={label}
      value={value}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}

function InlineComposer({ draftId, now }: { draftId: string; now: () => number }) {
  const { editor, state } = useDraftEditor(draftId);
  const d = state.d;
  const bodyRef = useRef<HTMLTextAreaElement>(null);
  const body = useBody(editor, bodyRef);
  const [picking, setPicking] = useState(false);
  if (!d) return state.error !== null ? <ErrorLine error={state.error} /> : null;

  const empty = d.templateId === null && isBlankBody(d.body);
  const replied = (item: OutboxItem, from: string) =>
    appStore.get().set({ mode: "read", draftId: null, flash: sentFlash(item, t("flash.replySent", { from })) });
  const send = () => {
    if (state.sending || empty) return;
    void editor.send(replied);
  };
  const sendLater = (at: number) => void editor.send(replied, at);
  const discard = async () => {
    await editor.discard();
    appStore.get().set({ mode: "read", draftId: null });
  };
  return (
    <section
      className="kw-compose kw-compose-inline"
      aria-label={t("compose.replyTo", { name: d.to.join(", ") })}
      onKeyDown={bodyKeys(body, send)}
    >
      <header className="kw-compose-inline-head">
        <span className="kw-compose-inline-title">
          {t("compose.replyTo", { name: d.to.join(", ") })}
          {d.cc.length > 0 && ` · cc ${d.cc.join(", ")}`}
        </span>
        <span className="kw-compose-inline-from">
          <span>{t("compose.from")}</span>
          <FromPicker draft={d} editor={editor} compact />
        </span>
      </header>
      {d.templateId !== null ? (
        <TemplatePanel
          draft={d}
          onVariables={(variables) => editor.update({ variables })}
          onChange={() => setPicking(true)}
          onRemove={() => void editor.chooseTemplate(null)}
        />
      ) : (
        <BodyField
          fieldRef={bodyRef}
          value={d.body}
          label={t("compose.replyPlaceholder")}
          onChange={(text) => editor.update({ body: text })}
          focus="end"
        />
      )}
      <SignaturePreview draft={d} />
      <AttachmentChips draft={d} editor={editor} />
      <ErrorLine error={state.error} />
      <BottomBar
        editor={editor}
        state={{ ...state, d }}
        body={body}
        onDiscard={() => void discard()}
        onSend={send}
        onSendLater={sendLater}
        sendDisabled={state.sending || empty}
        onTemplate={() => setPicking(true)}
        now={now}
      />
      <TemplatePicker
        draft={d}
        open={picking}
        onClose={() => setPicking(false)}
        onPick={(id) => void editor.chooseTemplate(id)}
      />
    </section>
  );
}

/** The composer of a draft: the full one in the reader pane, or the inline reply. */
export function Composer({
  draftId,
  inline,
  now = Date.now,
}: {
  draftId: string | null;
  inline?: boolean;
  now?: () => number;
}) {
  if (draftId === null) return null;
  return inline ? <InlineComposer draftId={draftId} now={now} /> : <FullComposer draftId={draftId} now={now} />;
}
