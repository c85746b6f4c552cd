// Which AI enriches a company: the service's own ("server") or the user's AI on this computer
// through the local bridge ("bridge"). Until the bridge is in the app, every answer is "server",
// which is also the answer on any failure.
export type EnrichEngine = "server" | "bridge";

export async function chooseEnrichEngine(): Promise<EnrichEngine> {
  return "server";
}
