// The question before a flagged file leaves the app (opened, saved, shared or shown in its
// folder): what the checks found, and Cancel, focused, beside the action the caller names.
import { Button, Dialog, Icon } from "../kit";
import { translate } from "../texts/translate";
import "./files.css";

export interface FlaggedFileAskProps {
  open: boolean;
  title: string;
  fileName: string;
  /** What the checks found, each a sentence already in words. */
  sentences: readonly string[];
  /** Closing notes under the findings. */
  notes: readonly string[];
  /** The button that goes ahead ("Open anyway"). */
  action: string;
  onConfirm: () => void;
  onCancel: () => void;
}

export const FLAGGED_ASK_WIDTH = 440;

export function FlaggedFileAsk({
  open,
  title,
  fileName,
  sentences,
  notes,
  action,
  onConfirm,
  onCancel,
}: FlaggedFileAskProps) {
  return (
    <Dialog
      open={open}
      title={title}
      onClose={onCancel}
      width={FLAGGED_ASK_WIDTH}
      initialFocus={() => document.querySelector<HTMLElement>(".kw-flagged-ask [data-cancel]")}
    >
      <div className="kw-flagged-ask">
        <p className="kw-flagged-ask-file">
          <Icon name="shield" size={16} />
          <strong>{fileName}</strong>
        </p>
        {sentences.length > 0 && <p>{sentences.join(" ")}</p>}
        {notes.map((n) => (
          <p key={n} className="kw-flagged-ask-note">
            {n}
          </p>
        ))}
        <div className="kw-flagged-ask-actions">
          <Button data-cancel="" onClick={onCancel}>
            {translate("action.cancel")}
          </Button>
          <Button variant="primary" danger onClick={onConfirm}>
            {action}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}
