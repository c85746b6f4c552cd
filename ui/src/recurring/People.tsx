// The people field of the editor: chips for the people added, a text input with suggestions from
// the directory, and the typed or pasted addresses read into chips.
import { useQuery } from "@tanstack/react-query";
import { useEffect, useState, type ClipboardEvent, type KeyboardEvent } from "react";
import type { RecurringRecipient } from "../engine/contract";
import { IconButton } from "../kit";
import { recurringQueries } from "./queries";
import { addPeople, commitText, isAddress, personColor, personInitials } from "./rules";
import { t as translate } from "./texts";

export const SUGGEST_AFTER_MS = 200;

export function PersonAvatar({ name, email, size }: { name: string | null; email: string; size: number }) {
  return (
    <span
      className="kw-avatar"
      aria-hidden="true"
      style={{ width: size, height: size, fontSize: Math.round(size * 0.4), background: personColor(email) }}
    >
      {personInitials(name, email)}
    </span>
  );
}

interface Suggestion {
  key: string;
  label: string;
  sub: string | null;
  person: RecurringRecipient;
}

export function PeopleField({
  accountId,
  value,
  onChange,
  id,
}: {
  accountId: string;
  value: RecurringRecipient[];
  onChange: (v: RecurringRecipient[]) => void;
  id?: string;
}) {
  const [text, setText] = useState("");
  const [typed, setTyped] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [focused, setFocused] = useState(false);
  const [highlight, setHighlight] = useState(-1);
  useEffect(() => {
    const timer = setTimeout(() => setTyped(text.trim()), SUGGEST_AFTER_MS);
    return () => clearTimeout(timer);
  }, [text]);
  const directory = useQuery(recurringQueries.contactsAccount(accountId));
  const found = useQuery(recurringQueries.suggest(accountId, typed, !!directory.data));
  const added = new Set(value.map((r) => r.email.toLowerCase()));
  const suggestions: Suggestion[] = [];
  if (typed !== "") {
    for (const c of found.data?.items ?? []) {
      if (added.has(c.email.toLowerCase())) continue;
      suggestions.push({
        key: c.id,
        label: c.name || c.email,
        sub: c.email,
        person: { email: c.email, name: c.name || null, contactId: c.id },
      });
    }
    const t = text.trim();
    if (
      isAddress(t) &&
      !added.has(t.toLowerCase()) &&
      !suggestions.some((s) => s.person.email.toLowerCase() === t.toLowerCase())
    )
      suggestions.push({
        key: `add:${t}`,
        label: translate("recurring.toAddTyped", { email: t }),
        sub: null,
        person: { email: t, name: null, contactId: null },
      });
  }
  const open = focused && text.trim() !== "" && suggestions.length > 0;

  const add = (people: RecurringRecipient[]) => onChange(addPeople(value, people));
  const pick = (s: Suggestion) => {
    add([s.person]);
    setText("");
    setError(null);
    setHighlight(-1);
  };
  const commit = (raw: string) => {
    const result = commitText(raw);
    add(result.added);
    setText(result.rest);
    setError(result.error);
    setHighlight(-1);
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      if (!open) return;
      e.preventDefault();
      const n = suggestions.length;
      setHighlight((h) => (e.key === "ArrowDown" ? (h + 1) % n : (h - 1 + n) % n));
      return;
    }
    if (e.key === "Enter" || e.key === "," || e.key === ";" || (e.key === "Tab" && text.trim() !== "")) {
      if (e.key === "Enter" && text.trim() === "") return;
      e.preventDefault();
      if (open && highlight >= 0 && highlight < suggestions.length) pick(suggestions[highlight]);
      else commit(text);
      return;
    }
    if (e.key === "Backspace" && text === "" && value.length > 0) onChange(value.slice(0, -1));
  };
  const onPaste = (e: ClipboardEvent<HTMLInputElement>) => {
    const pasted = e.clipboardData.getData("text");
    if (!/[,;\r\n]/.test(pasted)) return;
    e.preventDefault();
    commit(text + pasted);
  };
  const onBlur = () => {
    setFocused(false);
    const t = text.trim();
    if (isAddress(t) && !added.has(t.toLowerCase())) commit(t);
  };
  return (
    <div className="kw-people">
      <div className="kw-people-field">
        {value.map((r) => (
          <span key={r.email.toLowerCase()} className="kw-people-chip">
            <PersonAvatar name={r.name} email={r.email} size={20} />
            <span>{r.name || r.email}</span>
            <IconButton
              icon="close"
              title={translate("recurring.desktop.remove", { email: r.email })}
              onClick={() => onChange(value.filter((x) => x !== r))}
            />
          </span>
        ))}
        <input
          id={id}
          className="kw-people-input"
          value={text}
          placeholder={value.length === 0 ? translate("recurring.toPlaceholder") : undefined}
          aria-label={translate("recurring.to")}
          aria-expanded={open}
          role="combobox"
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKey}
          onPaste={onPaste}
          onFocus={() => setFocused(true)}
          onBlur={onBlur}
        />
      </div>
      {open && (
        <ul role="listbox" className="kw-people-suggest">
          {suggestions.map((s, i) => (
            <li
              key={s.key}
              role="option"
              aria-selected={i === highlight}
              className={i === highlight ? "kw-active" : undefined}
              onMouseDown={(e) => {
                e.preventDefault();
                pick(s);
              }}
            >
              <span>{s.label}</span>
              {s.sub && <span className="kw-people-sub kw-mono">{s.sub}</span>}
            </li>
          ))}
        </ul>
      )}
      {error && (
        <p className="kw-field-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
