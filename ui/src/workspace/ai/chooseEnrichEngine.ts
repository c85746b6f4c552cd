// Whether "Enrich from website" runs on the service or through the bridge on this computer.
import { AiBridgeClient, isLoopbackPage, readBridgeUrl, readPaired, setPaired } from "./bridge";
import { agentApi } from "../agent/settings";
import { MIN_VERSION } from "./probe";

export type EnrichEngine = "server" | "bridge";

export interface EnrichEngineEnv {
  agentSettings: () => Promise<{ useAi: boolean }>;
  serverProviders: () => Promise<{ installed: boolean }[]>;
  loopbackPage: () => boolean;
  paired: () => boolean;
  bridge: () => AiBridgeClient;
}

const defaultEnv: EnrichEngineEnv = {
  agentSettings: () => agentApi.settings().then((a) => a.settings),
  serverProviders: () => agentApi.providers(),
  loopbackPage: () => isLoopbackPage(),
  paired: readPaired,
  bridge: () => new AiBridgeClient(readBridgeUrl()),
};

/**
 * "bridge" only when the settings want AI (or cannot be read), the service has none installed,
 * this computer's bridge may be asked (a loopback page or an earlier pairing), it answers a quiet
 * ping at a version that enriches (pairing first where allowed) and it has an AI installed.
 * Any failure gives "server".
 */
export async function chooseEnrichEngine(env: Partial<EnrichEngineEnv> = {}): Promise<EnrichEngine> {
  const e = { ...defaultEnv, ...env };
  try {
    const useAi = await e.agentSettings().then(
      (s) => s.useAi,
      () => true,
    );
    if (!useAi) return "server";
    if ((await e.serverProviders()).some((p) => p.installed)) return "server";
    const loopback = e.loopbackPage();
    const paired = e.paired();
    if (!loopback && !paired) return "server";
    const client = e.bridge();
    const ping = await client.ping(true);
    if (ping.version < MIN_VERSION.enrich) return "server";
    if (!ping.paired) {
      if (!loopback) return "server";
      await client.pair();
    }
    const facts = await client.providers();
    if (facts.bridge.version < MIN_VERSION.enrich || !facts.providers.some((p) => p.installed)) return "server";
    setPaired(true);
    return "bridge";
  } catch {
    return "server";
  }
}
