// The mail tab's main pane: the list beside the reader, or a sandbox's mail in their place. The
// list and the reader fill in here as they land; until then the list is its header and the reader
// the flash line over the empty state.
import { EmptyState, Notice, SlidePane } from "../kit";
import { translate } from "../texts/translate";
import { folderNameKey, useAppStore } from "./store";
import { usePaneWidths } from "./stored";

function MailListPane() {
  const folder = useAppStore((s) => s.folder);
  const width = usePaneWidths((s) => s.list);
  return (
    <section className="kw-list-pane" style={{ width }} aria-label={translate("list.label")}>
      <div className="kw-list-head">
        <h1 className="kw-list-title">{translate(folderNameKey(folder))}</h1>
      </div>
    </section>
  );
}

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

export function MailTabPane() {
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
          <MailListPane />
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
