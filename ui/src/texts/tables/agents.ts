// The agents tab's texts.
import type { TextNamespaces } from "../textKeys";

export const TEXTS_AGENTS = {
  pollenroom: {
    open: "Open Pollenroom",
    log: "Show log",
    running: "Running",
    startingLong: "Starting… the first start takes a while",
    notStarted: "Not started",
    tryAgain: "Try again",
    pageAgents: "Agents",
    pageNew: "New agent",
    pageApprovals: "Approvals",
    about: "Pollenroom runs your agents on this computer.",
  },
} as const satisfies TextNamespaces;
