// Deliberate mistakes against the page's typed contract: each line marked with an error code must
// fail the type check with that code, and nothing else in this file may fail (types.check.mjs).
// The file is kept out of the project's own type check (tsconfig.json) and lint.
import { invokeCommand, listenEvent, mailClient } from "../../src/engine/client";
import type { Draft } from "../../src/engine/contract";
import { useEngineEvent, useShellEvent } from "../../src/engine/hooks";
import { engineQueries } from "../../src/engine/queries";
import { DataTable, Icon } from "../../src/kit";
import { t as mailT } from "../../src/mail/texts";
import { translate } from "../../src/texts/translate";

export async function engineMembers() {
  await mailClient.openMessage(); // TS2554
  await mailClient.openMessage(7); // TS2345
  await mailClient.nope(); // TS2339
  await mailClient.setSetting("them", "dark"); // TS2345
  await mailClient.list({ accountId: null }); // TS2345
  await mailClient.setFlags(["m1"], { unread: "yes" }); // TS2322
  await mailClient.newDraft(null, "reply-all"); // TS2345
  await mailClient.send("d1", 10000, "tomorrow"); // TS2345
  await mailClient.workspaceRequest(null, { method: "TRACE", path: "/contacts" }); // TS2322
  await mailClient.saveDraft({ id: "d1" }); // TS2345
}

export async function results() {
  const address: number = (await mailClient.accounts())[0].address; // TS2322
  const draft: Draft = await mailClient.outbox(); // TS2740
  const bytes: string = await mailClient.attachmentBytes("m", "p"); // TS2322
  const loaded: string = await engineQueries.message("m1").queryFn!({} as never); // TS2322
  return [address, draft, bytes, loaded];
}

export async function commandsAndEvents() {
  await invokeCommand("open_attachement", { messageId: "m", partId: "p" }); // TS2345
  await invokeCommand("open_attachment", { messageId: "m" }); // TS2345
  await invokeCommand("plugin:window|close", { label: "other" }); // TS2322
  await listenEvent("core-events", () => {}); // TS2345
  await listenEvent("focus-changed", (focused: string) => focused); // TS2345
}

export function Screen() {
  useShellEvent("update-state", (status) => status.state.version); // TS2339
  useEngineEvent("draftReplaced", (event) => event.message); // TS2339
  return (
    <>
      {translate("action.sendd")} {/* TS2345 */}
      {translate("thread.toMe")} {/* TS2345 */}
      {mailT("recurring.new")} {/* TS2345 */}
      {mailT("action.send")}
      <Icon name="mial" /> {/* TS2322 */}
      <DataTable columns={[]} rows={[{ id: "1" }]} rowKey={(r) => r.id} onRowClick={() => {}} /> {/* TS2322 */}
    </>
  );
}
