// The AI panels' texts (Company AI, Email AI, the assistant picker, the change review) by their key under "wsAi". Importing this adds their table, so a
// screen that says `t` has it.
import { addTexts } from "../../texts/table";
import type { TextNamespaces } from "../../texts/textKeys";
import { translate } from "../../texts/translate";
import type { TextKey } from "../../texts/uiTexts";

export const TEXTS_WS_AI = {
  wsAi: {
    "company.companyAi": "Company AI",
    "company.reads": "Reads {domain} and suggests profile changes",
    "company.theLanguageCompanyAi": "The language Company AI writes in",
    "company.settings": " (Settings)",
    "company.whatCompanyAiWill": "What Company AI will and won’t do",
    "company.always": "Always",
    "company.yourWorkspacesSettings": "Your workspace’s settings",
    "company.changeThemInSettings": "Change them in Settings › Enrichment agent",
    "company.backToTheForm": "Back to the form",
    "company.theMachineRunningThe":
      "The machine running the API has neither claude nor codex, so use your own computer above.",
    "company.thisProfileHas": "This profile has: ",
    "company.nothingYet": "nothing yet",
    "company.missing": " · missing: {fields}",
    "company.workingOnIt": "Working on it…",
    "company.templates": "Templates",
    "company.loadingTheTemplates": "Loading the templates…",
    "company.whereToLook": "Where to look",
    "company.addYourOwnIn": "Add your own in Settings › Enrichment agent",
    "company.whereToLookAt": "Where to look: {text}",
    "company.enrichFromWebsite": "Enrich from website",
    "company.askAboutOrName": "Ask about {name}, or name a page like /about…",
    "review.proposedChanges": "Proposed changes",
    "review.changesMade": "Changes made",
    "review.dismissed": "Dismissed",
    "review.applied": "Applied",
    "review.apply": "Apply",
    "review.logo": "Logo",
    "review.saved": "Saved",
    "review.currentLogo": "Current logo",
    "review.proposedLogo": "Proposed logo",
    "review.savedAsSoonAs": " · saved as soon as you apply it",
    "review.saving": "Saving…",
    "review.socialMedia": "Social media",
    "review.new": "{added} new · ",
    "review.onTheProfile": " · on the profile",
    "review.categories": "Categories",
    "review.savedToTheProfile":
      "Saved to the profile. Fields you had filled in were kept — Apply one to use it instead, then Save profile.",
    "review.savedToTheProfile2": "Saved to the profile.",
    "review.appliedFieldsFillThe": "Applied fields fill the form. Nothing is saved until Save profile.",
    "review.applyAll": "Apply all",
    "picker.copy": "Copy",
    "picker.notInstalled": " Not installed",
    "picker.yourComputer": "your computer",
    "picker.server": "server",
    "picker.lookingForAssistants": "Looking for assistants…",
    "picker.noAssistantYetConnect": "No assistant yet. Connect this computer",
    "picker.agentForThisChat": "Agent for this chat",
    "picker.yourComputer2": "Your computer ",
    "picker.looking": "Looking…",
    "picker.connectThisComputer": "Connect this computer",
    "picker.changeTheBridgeAddress": "Change the bridge address (only if you started it on another port)",
    "picker.bridgeAddress": "Bridge address",
    "picker.connect": "Connect",
    "picker.apiServer": "API server",
    "picker.available": "Available",
    "picker.nothingInstalled": "Nothing installed",
    "email.emailAi": "Email AI",
    "email.writesOneEmailThat": "Writes one email that fits all ",
    "email.n1Person": "1 person",
    "email.people": "{recipientCount} people",
    "email.subject": "Subject",
    "email.usedUseAgain": "Used · use again",
    "email.useThisDraft": "Use this draft",
    "email.writing": "Writing…",
    "email.writingTheEmail": "Writing the email",
    "email.whatIsThisEmail": "What is this email for?",
    "composer.stop": "Stop",
  },
} as const satisfies TextNamespaces;

addTexts(TEXTS_WS_AI);

export type WsAiTextKey = keyof (typeof TEXTS_WS_AI)["wsAi"];

export const t = (key: WsAiTextKey, values?: Record<string, unknown>) => translate(`wsAi.${key}` as TextKey, values);
