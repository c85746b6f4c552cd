// The mail tab's main pane: the list beside the reader, or a sandbox's mail in their place.
import type { Desk } from "../engine/desk";
import type { SyncIndicator } from "../engine/events";
import { SlidePane } from "../kit";
import { MailListPane } from "../mail/list/ListPane";
import { ReaderPane } from "../mail/reader/ReaderPane";
import { SandboxPane } from "../workspace/sandboxes/SandboxPane";
import { useAppStore } from "./store";

export function MailTabPane({ desk, sync }: { desk: Desk; sync: SyncIndicator }) {
  const sandboxId = useAppStore((s) => s.sandboxId);
  const mode = useAppStore((s) => s.mode);
  const selectedId = useAppStore((s) => s.selectedId);
  const readerKey = mode === "compose" ? "compose" : (selectedId ?? "");
  return (
    <SlidePane paneKey={sandboxId ?? ""} closing={sandboxId === null}>
      {sandboxId !== null ? (
        <SandboxPane sandboxId={sandboxId} desk={desk} />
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
