// The AIs a panel can use: the bridge on this computer (probed and paired here) and the service's
// own, and which one the panel uses. Until the user picks, the panel follows the default.
import { useQuery } from "@tanstack/react-query";
import { useCallback, useEffect, useRef, useState } from "react";
import { workspaceQueries } from "../queries";
import { isLoopbackPage, readBridgeUrl, readPaired, storeBridgeUrl, type Provider } from "./bridge";
import { defaultSelection, probeBridge, type ProbeState, type ProbeWording, type Selection } from "./probe";

export interface Assistants {
  probe: ProbeState;
  address: string;
  server: Provider[] | null;
  serverError: string | null;
  selection: Selection | null;
  connect: () => void;
  changeAddress: (typed: string) => string | null;
  pick: (selection: Selection) => void;
  /** The label of a provider of the selection's source. */
  providerLabel: (selection: Selection) => string;
}

/** What the picker offers of the service's own AIs when their read failed. */
const NONE: Provider[] = [];

export function useAssistants(minVersion: number, wording: ProbeWording = "common"): Assistants {
  const [probe, setProbe] = useState<ProbeState>({ kind: "idle" });
  const [address, setAddress] = useState(readBridgeUrl);
  const providers = useQuery(workspaceQueries.aiProviders());
  const server = providers.isSuccess ? providers.data : providers.isError ? NONE : null;
  const serverError = providers.isError
    ? providers.error instanceof Error
      ? providers.error.message
      : String(providers.error)
    : null;
  const [picked, setPicked] = useState<Selection | null>(null);
  const alive = useRef(true);

  const run = useCallback(
    (quiet: boolean, at: string) => {
      void probeBridge({ address: at, quiet, minVersion, wording, onState: (s) => alive.current && setProbe(s) });
    },
    [minVersion, wording],
  );

  useEffect(() => {
    alive.current = true;
    if (isLoopbackPage() || readPaired()) run(true, readBridgeUrl());
    return () => {
      alive.current = false;
    };
  }, [run]);

  const connect = useCallback(() => run(false, address), [run, address]);
  const changeAddress = useCallback(
    (typed: string) => {
      const { address: next, refused } = storeBridgeUrl(typed);
      setAddress(next);
      run(false, next);
      return refused;
    },
    [run],
  );
  const selection = picked ?? defaultSelection(probe, server ?? []);
  const providerLabel = useCallback(
    (s: Selection) => {
      const list = s.source === "bridge" ? (probe.kind === "online" ? probe.providers : []) : (server ?? []);
      return list.find((p) => p.id === s.provider)?.label ?? s.provider;
    },
    [probe, server],
  );
  return { probe, address, server, serverError, selection, connect, changeAddress, pick: setPicked, providerLabel };
}
