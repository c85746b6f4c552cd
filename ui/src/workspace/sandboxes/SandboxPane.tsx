// The sandbox host: the workspace user offered to the screen of the sandbox the rail picked.
import type { Desk } from "../../engine/desk";
import { useAppStore } from "../../app/store";
import { WorkspaceUserHost } from "../user";
import { SandboxScreen } from "./SandboxScreen";

export function SandboxPane({ sandboxId, desk }: { sandboxId: string; desk: Desk }) {
  const accountId = useAppStore((s) => s.accountId);
  return (
    <WorkspaceUserHost accountId={accountId}>
      <SandboxScreen key={sandboxId} sandboxId={sandboxId} desk={desk} />
    </WorkspaceUserHost>
  );
}
