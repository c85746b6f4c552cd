// Finding and pairing the bridge, and which AI a panel starts with.
import { AiBridgeClient, BridgeError, isAbort, readBridgeUrl, setPaired, type Provider } from "./bridge";

export type ProbeState =
  | { kind: "idle" }
  | { kind: "probing" }
  | { kind: "pairing" }
  | { kind: "online"; machine: string; providers: Provider[]; version: number }
  | { kind: "offline"; reason: string; denied: boolean };

/** Minimum bridge versions by caller. */
export const MIN_VERSION = { emailAi: 13, companyAi: 6, companyAiLanguage: 9, enrich: 6, openingLines: 4 } as const;

export const PROBE_TEXT = {
  old: "Your bridge file is from an older version. Stop it, download it again with the command below, and start it again.",
  denied: "Not allowed. The answer in the terminal was no.",
  notRunning: "The bridge is not running right now.",
  noBridge: "No bridge answered on this computer.",
  companyTimeout:
    "No answer. If the browser asked whether this site may connect to your computer, choose Allow and press Connect again.",
} as const;

/** Whose words a failed probe is told in: the shared ones, or the Company AI panel's. */
export type ProbeWording = "common" | "companyAi";

const isNetworkFailure = (e: unknown) =>
  e instanceof Error && (e.message === "Failed to fetch" || /network/i.test(e.message));

/** The offline reason for a failed probe. */
export function probeFailureText(e: unknown, quiet: boolean, wording: ProbeWording = "common"): string {
  if (wording === "common") return quiet || isAbort(e) ? PROBE_TEXT.notRunning : PROBE_TEXT.noBridge;
  if (isAbort(e)) return quiet ? PROBE_TEXT.notRunning : PROBE_TEXT.companyTimeout;
  if (isNetworkFailure(e) || !(e instanceof Error)) return quiet ? PROBE_TEXT.notRunning : PROBE_TEXT.noBridge;
  return e.message;
}

export interface ProbeOptions {
  address?: string;
  quiet: boolean;
  minVersion: number;
  wording?: ProbeWording;
  onState?: (state: ProbeState) => void;
}

let running: Promise<ProbeState> | null = null;

/**
 * Pings, pairs when needed and reads the bridge's providers. At most one probe runs at a time: a
 * second request gets the running one's outcome. Resolves to "online" or "offline".
 */
export function probeBridge(options: ProbeOptions): Promise<ProbeState> {
  const tell = (state: ProbeState) => {
    options.onState?.(state);
    return state;
  };
  if (running !== null) return running.then(tell);
  const run = (async (): Promise<ProbeState> => {
    const { quiet, minVersion, wording = "common", onState = () => {} } = options;
    const client = new AiBridgeClient(options.address ?? readBridgeUrl());
    onState({ kind: "probing" });
    try {
      const ping = await client.ping(quiet);
      if (!ping.paired) {
        onState({ kind: "pairing" });
        await client.pair();
      }
      const facts = await client.providers();
      if (facts.bridge.version < minVersion) return { kind: "offline", reason: PROBE_TEXT.old, denied: false };
      setPaired(true);
      return {
        kind: "online",
        machine: facts.bridge.machine,
        providers: facts.providers,
        version: facts.bridge.version,
      };
    } catch (e) {
      if (e instanceof BridgeError && e.code === "denied") {
        setPaired(false);
        return { kind: "offline", reason: PROBE_TEXT.denied, denied: true };
      }
      return { kind: "offline", reason: probeFailureText(e, quiet, wording), denied: false };
    }
  })();
  running = run;
  void run.finally(() => {
    if (running === run) running = null;
  });
  return run.then(tell);
}

export type Source = "bridge" | "server";

export interface Selection {
  source: Source;
  provider: string;
  model: string;
}

const firstInstalled = (providers: Provider[], source: Source): Selection | null => {
  const p = providers.find((x) => x.installed);
  if (!p) return null;
  return { source, provider: p.id, model: p.defaultModel ?? p.models[0]?.id ?? "" };
};

/** The selection before the user picks: the bridge's first installed AI, else the server's, else none. */
export function defaultSelection(probe: ProbeState, serverProviders: Provider[]): Selection | null {
  if (probe.kind === "online") {
    const fromBridge = firstInstalled(probe.providers, "bridge");
    if (fromBridge) return fromBridge;
  }
  return firstInstalled(serverProviders, "server");
}

/** The two lines that fetch and start the bridge; the file comes from the web app's origin. */
export function bridgeSetupLines(fileUrl: string): [string, string] {
  return [`curl -fsSL ${fileUrl} -o kestrelwing-ai-bridge.js`, "node kestrelwing-ai-bridge.js"];
}

export const SETUP_TEXT = {
  intro:
    "Uses the Claude Code or Codex you are signed in to here. First time only: run this in a terminal on this computer, keep it open, then press Connect.",
  needs:
    "Needs Node.js. Nothing is installed; it is one file you can delete. Works in a browser on that same computer, not on a phone.",
  copied: "Copied",
  copiedMs: 1500,
  bridgeFile: "/ai-bridge.js",
} as const;
