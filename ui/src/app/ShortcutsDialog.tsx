// The list of keyboard shortcuts, by group, with the fixed rows of each group and a footer.
import { Dialog } from "../kit";
import { keyCaps, SHORTCUT_GROUPS, SHORTCUTS, type ShortcutGroup } from "./keys";
import { useAppStore } from "./store";

/** Rows that are no table shortcut (they belong to the list and the composer), after the group's own. */
const FIXED_ROWS: Partial<Record<ShortcutGroup, { caps: string[]; label: string }[]>> = {
  "Move around": [
    { caps: ["↓", "↑"], label: "Next / previous message, in the list" },
    { caps: ["Enter"], label: "Open the message, in the list" },
    { caps: ["Esc"], label: "Close a menu or window, or clear the search" },
  ],
  Write: [{ caps: ["⌘ Enter"], label: "Send, in the compose window (Ctrl Enter on Windows and Linux)" }],
};

function Caps({ caps, prefixed }: { caps: string[]; prefixed: boolean }) {
  return (
    <span className="kw-keycaps">
      {caps.map((c, i) => (
        <span key={i} className="kw-keycaps-item">
          {prefixed && i > 0 && <span className="kw-keycaps-then">then</span>}
          {!prefixed && i > 0 && <span className="kw-keycaps-or">or</span>}
          <kbd className="kw-keycap">{c}</kbd>
        </span>
      ))}
    </span>
  );
}

export function ShortcutsDialog() {
  const open = useAppStore((s) => s.shortcutsOpen);
  const set = useAppStore((s) => s.set);
  return (
    <Dialog open={open} title="Keyboard shortcuts" width={620} onClose={() => set({ shortcutsOpen: false })}>
      <div className="kw-shortcuts">
        {SHORTCUT_GROUPS.map((group) => (
          <section key={group} className="kw-shortcuts-group" aria-label={group}>
            <h3 className="kw-shortcuts-heading">{group}</h3>
            <dl>
              {SHORTCUTS.filter((s) => s.group === group).map((s) => (
                <div key={`${s.prefix ?? ""}${s.key}`} className="kw-shortcuts-row">
                  <dt>
                    <Caps caps={keyCaps(s)} prefixed={!!s.prefix} />
                  </dt>
                  <dd>{s.label}</dd>
                </div>
              ))}
              {(FIXED_ROWS[group] ?? []).map((r) => (
                <div key={r.label} className="kw-shortcuts-row">
                  <dt>
                    <Caps caps={r.caps} prefixed={false} />
                  </dt>
                  <dd>{r.label}</dd>
                </div>
              ))}
            </dl>
          </section>
        ))}
      </div>
      <p className="kw-shortcuts-footer">
        Letter shortcuts work anywhere in the mailbox except while you are typing. Press{" "}
        <kbd className="kw-keycap">Esc</kbd> to close this list.
      </p>
    </Dialog>
  );
}
