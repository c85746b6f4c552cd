// The composer's tools: formatting marks, attaching files and images, the link and emoji
// pop-overs and the template picker's button. The marks and pop-overs edit the body through the
// `BodyHandle` the composer passes in.
import { useQuery } from "@tanstack/react-query";
import { lazy, Suspense, useEffect, useId, useRef, useState, type ReactNode, type RefObject } from "react";
import { mailClient } from "../engine/client";
import type { DraftAttachment, FileRow } from "../engine/contract";
import { Button, IconButton } from "../kit";
import { EMOJI, linkAddress, linkMarkup, toggleList, wrapSelection, type BodyEdit } from "./rules";
import { composeKeys } from "./Templates";
import { t } from "./texts";

// The files tab's dialog comes with the files chunk, on the first opening.
const AttachFromFiles = lazy(() => import("../files/AttachFromFiles"));

/** How long the answer whether files can be attached from the files view is kept. */
export const FILES_ATTACHABLE_MS = 60000;

/** The body field as the tools reach it. */
export interface BodyHandle {
  ref: RefObject<HTMLTextAreaElement | null>;
  /** The body's text (the draft's, which the field shows). */
  text: () => string;
  /** Applies an edit and selects its range on the next frame. */
  apply: (edit: BodyEdit) => void;
}

/** Puts text in place of the body's selection with the caret after it; appended without a field. */
export function insertAtCursor(body: BodyHandle, text: string): void {
  const el = body.ref.current;
  const current = body.text();
  if (!el) {
    body.apply({ text: current + text, start: current.length + text.length, end: current.length + text.length });
    return;
  }
  const start = el.selectionStart ?? current.length;
  const end = el.selectionEnd ?? start;
  const at = start + text.length;
  body.apply({ text: current.slice(0, start) + text + current.slice(end), start: at, end: at });
}

/** Runs one of the formatting marks on the body's selection. */
export function runMark(body: BodyHandle, kind: "bold" | "italic" | "list"): void {
  const el = body.ref.current;
  const text = body.text();
  const start = el?.selectionStart ?? text.length;
  const end = el?.selectionEnd ?? start;
  body.apply(kind === "list" ? toggleList(text, start, end) : wrapSelection(text, start, end, kind));
}

/** A pop-over anchored under its tool; Escape or a press outside closes it. */
function Popover({
  label,
  onClose,
  width,
  children,
  anchor,
}: {
  label: string;
  onClose: () => void;
  width?: number;
  children: ReactNode;
  anchor: RefObject<HTMLElement | null>;
}) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onDown = (e: PointerEvent | MouseEvent) => {
      const t = e.target as Node;
      if (!box.current?.contains(t) && !anchor.current?.contains(t)) onClose();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        onClose();
      }
    };
    document.addEventListener("mousedown", onDown, true);
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("mousedown", onDown, true);
      document.removeEventListener("keydown", onKey, true);
    };
  }, [onClose, anchor]);
  return (
    <div
      ref={box}
      role="dialog"
      aria-label={label}
      className="kw-compose-popover"
      style={width ? { width } : undefined}
    >
      {children}
    </div>
  );
}

function LinkForm({
  body,
  onClose,
  anchor,
}: {
  body: BodyHandle;
  onClose: () => void;
  anchor: RefObject<HTMLElement | null>;
}) {
  const el = body.ref.current;
  const [text, setText] = useState(() => (el ? body.text().slice(el.selectionStart ?? 0, el.selectionEnd ?? 0) : ""));
  const [address, setAddress] = useState("");
  const textId = useId();
  const addressId = useId();
  const read = linkAddress(address);
  const invalid = address.trim() !== "" && read === null;
  return (
    <Popover label={t("compose.link")} onClose={onClose} width={280} anchor={anchor}>
      <form
        className="kw-compose-link"
        onSubmit={(e) => {
          e.preventDefault();
          if (read === null) return;
          insertAtCursor(body, linkMarkup(text, read));
          onClose();
        }}
      >
        <label className="kw-field-label" htmlFor={textId}>
          Text to show
        </label>
        <input
          id={textId}
          className="kw-input"
          value={text}
          onChange={(e) => setText(e.target.value)}
          aria-describedby={`${textId}-hint`}
        />
        <div id={`${textId}-hint`} className="kw-field-hint">
          Optional. The address shows if left blank.
        </div>
        <label className="kw-field-label" htmlFor={addressId}>
          Web address
        </label>
        <input
          id={addressId}
          className="kw-input"
          value={address}
          autoFocus
          onChange={(e) => setAddress(e.target.value)}
          aria-invalid={invalid}
        />
        {invalid && (
          <div className="kw-field-error" role="alert">
            Use a web address (https://…) or an email address.
          </div>
        )}
        <Button variant="primary" type="submit" disabled={read === null}>
          Insert
        </Button>
      </form>
    </Popover>
  );
}

function EmojiGrid({
  body,
  onClose,
  anchor,
}: {
  body: BodyHandle;
  onClose: () => void;
  anchor: RefObject<HTMLElement | null>;
}) {
  return (
    <Popover label={t("compose.emoji")} onClose={onClose} anchor={anchor}>
      <div className="kw-compose-emoji">
        {EMOJI.map((e) => (
          <button key={e} type="button" className="kw-compose-emoji-cell" onClick={() => insertAtCursor(body, e)}>
            {e}
          </button>
        ))}
      </div>
    </Popover>
  );
}

/** The files a draft already holds from the files view: each one's source id and the id of a "file:" state. */
export function attachedFileIds(attachments: readonly Pick<DraftAttachment, "state" | "sourceFileId">[]): Set<string> {
  const ids = new Set<string>();
  for (const a of attachments) {
    if (a.sourceFileId) ids.add(a.sourceFileId);
    if (a.state.startsWith("file:")) ids.add(a.state.slice("file:".length));
  }
  return ids;
}

export interface FilesToolProps {
  accountId: string;
  attached: ReadonlySet<string>;
  onAttach: (rows: FileRow[]) => Promise<void>;
}

/** "Files", while the account's files can be attached from the files view. */
function FilesTool({ accountId, attached, onAttach }: FilesToolProps) {
  const [open, setOpen] = useState(false);
  // The dialog (and its chunk) comes at the first press, then stays for its closing slide.
  const [asked, setAsked] = useState(false);
  const attachable = useQuery({
    queryKey: composeKeys.filesAttachable(accountId),
    queryFn: () => mailClient.filesAttachable(accountId),
    staleTime: FILES_ATTACHABLE_MS,
    retry: false,
  });
  if (attachable.data?.attachable !== true) return null;
  return (
    <>
      <IconButton
        icon="grid"
        title={t("files.title")}
        aria-haspopup="dialog"
        onClick={() => {
          setAsked(true);
          setOpen(true);
        }}
      />
      {asked && (
        <Suspense fallback={null}>
          <AttachFromFiles
            open={open}
            accountId={accountId}
            attached={attached}
            onAttach={onAttach}
            onClose={() => setOpen(false)}
          />
        </Suspense>
      )}
    </>
  );
}

export interface ToolsProps {
  body: BodyHandle;
  /** The "Files" tool's draft: its account, the files it holds and the attach step. */
  files?: FilesToolProps;
  /** The formatting, image, link and emoji tools show only without a template. */
  templated: boolean;
  onAttach: (imagesOnly: boolean) => void;
  onTemplate: () => void;
}

export function Tools({ body, templated, onAttach, onTemplate, files }: ToolsProps) {
  const [open, setOpen] = useState<"link" | "emoji" | null>(null);
  const linkTool = useRef<HTMLSpanElement>(null);
  const emojiTool = useRef<HTMLSpanElement>(null);
  const close = () => setOpen(null);
  return (
    <div className="kw-compose-tools" role="toolbar" aria-label={t("compose.bodyLabel")}>
      {!templated && (
        <>
          <button
            type="button"
            className="kw-compose-mark"
            title={t("compose.bold")}
            aria-label={t("compose.bold")}
            onClick={() => runMark(body, "bold")}
          >
            <strong>B</strong>
          </button>
          <button
            type="button"
            className="kw-compose-mark"
            title={t("compose.italic")}
            aria-label={t("compose.italic")}
            onClick={() => runMark(body, "italic")}
          >
            <em>I</em>
          </button>
          <button
            type="button"
            className="kw-compose-mark"
            title={t("compose.bulletList")}
            aria-label={t("compose.bulletList")}
            onClick={() => runMark(body, "list")}
          >
            •
          </button>
        </>
      )}
      <IconButton icon="paperclip" title={t("compose.attach")} onClick={() => onAttach(false)} />
      {files && <FilesTool {...files} />}
      {!templated && (
        <>
          <IconButton icon="image" title={t("compose.photo")} onClick={() => onAttach(true)} />
          <span ref={linkTool} className="kw-compose-tool">
            <IconButton
              icon="link"
              title={t("compose.link")}
              aria-expanded={open === "link"}
              onClick={() => setOpen(open === "link" ? null : "link")}
            />
            {open === "link" && <LinkForm body={body} onClose={close} anchor={linkTool} />}
          </span>
          <span ref={emojiTool} className="kw-compose-tool">
            <IconButton
              icon="smile"
              title={t("compose.emoji")}
              aria-expanded={open === "emoji"}
              onClick={() => setOpen(open === "emoji" ? null : "emoji")}
            />
            {open === "emoji" && <EmojiGrid body={body} onClose={close} anchor={emojiTool} />}
          </span>
        </>
      )}
      <IconButton icon="book" title={t("template.use")} onClick={onTemplate} />
    </div>
  );
}
