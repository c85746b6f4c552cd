// The AI helpers of the workspace screens: the bridge on this computer, the streamed answers, and
// the Company AI and Email AI panels.
export { chooseEnrichEngine, type EnrichEngine } from "./chooseEnrichEngine";
export { enrichViaBridge } from "./enrichViaBridge";
export { OpeningLineWriter } from "./openingLines";
export { CompanyAiPanel, type CompanyAiPanelProps, type LastRun } from "./CompanyAiPanel";
export { EmailAiPanel, type EmailAiPanelProps } from "./EmailAiPanel";
export { ChangeReviewCard } from "./ChangeReviewCard";
export { whereToLook } from "./whereToLook";
