// The picked file: its header with the actions (Open message, open elsewhere or show in folder,
// Save), the information and verdict lines, the question before a flagged file leaves the app,
// and the preview.
import { useState } from "react";
import { folderNameKey, useAppStore } from "../app/store";
import { files, mailClient } from "../engine/client";
import type { FileRef, FileRow } from "../engine/contract";
import { errorText, isEngineError } from "../engine/errors";
import { Button, Icon } from "../kit";
import { fileVerdictLine } from "../mail/reader/readerRules";
import { dayAndTime, formatSize } from "../texts/format";
import { renderSentence } from "../texts/translate";
import { FlaggedFileAsk } from "./FlaggedFileAsk";
import { KindTile } from "./FileRowView";
import { counterpartText, messageFolder } from "./kinds";
import { isOpenable } from "./openable";
import { FilePreview } from "./Previews";
import { useFilesView } from "./store";
import { t, type FilesTextKey } from "./texts";

export type FileAction = "save" | "open" | "reveal";

const ASK: Record<FileAction, { title: FilesTextKey; button: FilesTextKey }> = {
  save: { title: "safety.ask.file.save", button: "safety.ask.saveAnyway" },
  reveal: { title: "safety.ask.file.reveal", button: "settings.showInFolder" },
  open: { title: "safety.ask.file.open", button: "safety.ask.openAnyway" },
};

const flash = (text: string | null) => useFilesView.getState().set({ flash: text });

export const fileRef = (accountId: string, file: FileRow): FileRef => ({
  accountId,
  partId: file.id,
  filename: file.filename,
});

/** Runs one action of the header; what it says goes to the view's flash. */
export async function runFileAction(action: FileAction, ref: FileRef, name: string): Promise<void> {
  try {
    if (action === "save") {
      if (await files.save(ref)) flash(t("files.saved", { name }));
    } else if (action === "open") await files.open(ref);
    else await files.reveal(ref);
  } catch (e) {
    flash(`!${action === "save" ? t("files.saveFailed", { name, reason: errorText(e) }) : errorText(e)}`);
  }
}

/** Opens the file's message in the mail tab, or says why it cannot. */
export async function openFileMessage(accountId: string, file: FileRow): Promise<void> {
  const folder = messageFolder(file.message.folder);
  try {
    await mailClient.openMessage(file.message.id);
  } catch (e) {
    const notHere = isEngineError(e) && e.code === "not_found";
    flash(`!${notHere ? t("files.messageNotHere", { folder: t(folderNameKey(folder)) }) : errorText(e)}`);
    return;
  }
  useAppStore.getState().set({
    tab: "mail",
    accountId,
    folder,
    filter: "all",
    label: null,
    sandboxId: null,
    query: "",
    selectedId: file.message.id,
    mode: "read",
    draftId: null,
    flash: null,
    checked: [],
  });
}

export function FileDetail({ accountId, file, now }: { accountId: string; file: FileRow; now: number }) {
  const [busy, setBusy] = useState(false);
  const [asking, setAsking] = useState<FileAction | null>(null);
  const flagged = file.file?.flagged === true;
  const ref = fileRef(accountId, file);
  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } finally {
      setBusy(false);
    }
  };
  const choose = (action: FileAction) => {
    if (flagged) setAsking(action);
    else void run(() => runFileAction(action, ref, file.filename));
  };
  const other: FileAction = isOpenable(file.filename) ? "open" : "reveal";
  const at = Date.parse(file.occurredAt);
  const sent = file.direction === "sent";
  const verdict = file.file ? fileVerdictLine(file) : "";
  return (
    <article className="kw-files-detail" aria-label={file.filename}>
      <header className="kw-files-detail-head">
        <KindTile kind={file.kind} filename={file.filename} size={30} />
        <h2 className="kw-files-detail-name">{file.filename}</h2>
        <Button disabled={busy} onClick={() => void run(() => openFileMessage(accountId, file))}>
          {t("files.openMessage")}
        </Button>
        <Button disabled={busy} onClick={() => choose(other)}>
          {t(other === "open" ? "files.openWith" : "settings.showInFolder")}
        </Button>
        <Button variant="primary" icon="download" disabled={busy} onClick={() => choose("save")}>
          {t("files.save")}
        </Button>
      </header>
      <p className="kw-files-info">
        <span>
          <strong>{t(sent ? "files.sent" : "files.received", { date: "" }).trim()}</strong>{" "}
          {counterpartText(file.direction, file.counterpart)}
          {Number.isFinite(at) ? ` · ${dayAndTime(at, now)}` : ""}
        </span>
        <span>
          <strong>{t("files.info.size")}</strong> {formatSize(file.sizeBytes)}
        </span>
        <span>
          <strong>{t("files.info.message")}</strong> {file.message.subject || "—"}
        </span>
      </p>
      {flagged && file.file ? (
        <p className="kw-files-warning" role="note">
          <Icon name="shield" size={16} />
          <span>
            {file.file.label && <strong>{renderSentence(file.file.label)}. </strong>}
            {file.file.sentences.map(renderSentence).join(" ")}
          </span>
        </p>
      ) : (
        verdict && <p className="kw-files-note">{verdict}</p>
      )}
      <div className="kw-files-preview">
        <FilePreview accountId={accountId} file={file} />
      </div>
      {asking && (
        <FlaggedFileAsk
          open
          title={t(ASK[asking].title)}
          fileName={file.filename}
          sentences={file.file?.sentences.map(renderSentence) ?? []}
          notes={[t("safety.ask.fileNote")]}
          action={t(ASK[asking].button)}
          onCancel={() => setAsking(null)}
          onConfirm={() => {
            const action = asking;
            setAsking(null);
            void run(() => runFileAction(action, ref, file.filename));
          }}
        />
      )}
    </article>
  );
}
