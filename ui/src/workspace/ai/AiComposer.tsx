// The message box under a conversation: grows to 160 px, Enter sends, Shift+Enter breaks the line.
import { useLayoutEffect, useRef } from "react";
import { translate } from "../../texts/translate";
import { t } from "./texts";

export const COMPOSER_MAX_PX = 160;

export interface AiComposerProps {
  value: string;
  onChange: (value: string) => void;
  onSend: () => void;
  onStop: () => void;
  running: boolean;
  canSend: boolean;
  placeholder: string;
}

export function AiComposer({ value, onChange, onSend, onStop, running, canSend, placeholder }: AiComposerProps) {
  const area = useRef<HTMLTextAreaElement>(null);
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, COMPOSER_MAX_PX)}px`;
  }, [value]);
  const ready = canSend && !running && value.trim() !== "";
  return (
    <div className="kw-ai-composer">
      <textarea
        ref={area}
        rows={1}
        value={value}
        placeholder={placeholder}
        aria-label={placeholder}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={(e) => {
          if (e.key !== "Enter" || e.shiftKey || e.nativeEvent.isComposing) return;
          e.preventDefault();
          if (ready) onSend();
        }}
      />
      {running ? (
        <button type="button" className="kw-btn kw-btn-secondary" onClick={onStop}>
          {t("composer.stop")}
        </button>
      ) : (
        <button type="button" className="kw-btn kw-btn-primary" disabled={!ready} onClick={onSend}>
          {translate("action.send")}
        </button>
      )}
    </div>
  );
}
