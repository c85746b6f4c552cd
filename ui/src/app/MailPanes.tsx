// The mail tab's main pane: the list beside the reader, or a sandbox's mail in their place. The
// reader fills in here as it lands; until then it is the flash line over the empty state.
import type { Desk } from "../engine/desk";
import type { SyncIndicator } from "../engine/events";
import { EmptyState, Notice, SlidePane } from "../kit";
import { MailListPane } from "../mail/list/ListPane";
import { translate } from "../texts/translate";
import { useAppStore } from "./store";

function ReaderPane() {
  const flash = useAppStore((s) => s.flash);
  const set = useAppStore((s) => s.set);
  return (
    <section className="kw-reader-pane" aria-label={translate("pane.label")}>
      {flash !== null && (
        <div className="kw-reader-flash">
          <Notice text={flash} onDismiss={() => set({ flash: null, undo: null })} />
        </div>
      )}
      <EmptyState icon="mailopen" title={translate("empty.noSelection")} />
    </section>
  );
}

export function MailTabPane({ desk, sync }: { desk: Desk; sync: SyncIndicator }) {
  const sandboxId = useAppStore((s) => s.sandboxId);
  const mode = useAppStore((s) => s.mode);
  const selectedId = useAppStore((s) => s.selectedId);
  const readerKey = mode === "compose" ? "compose" : (selectedId ?? "");
  return (
    <SlidePane paneKey={sandboxId ?? ""} closing={sandboxId === null}>
      {sandboxId !== null ? (
        <section className="kw-reader-pane" aria-label={translate("sandboxes.pane")} />
      ) : (
        <div className="kw-mail-split">
          <MailListPane desk={desk} sync={sync} />
          <div className="kw-reader-host">
            <SlidePane paneKey={readerKey} closing={readerKey === ""}>
              <ReaderPane />
            </SlidePane>
          </div>
        </div>
      )}
    </SlidePane>
  );
}
