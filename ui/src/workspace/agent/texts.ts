// The enrichment agent screen's texts (its settings cards, prompt templates, research keys) by their key under "wsAgent". Importing this adds their table, so a
// screen that says `t` has it.
import { addTexts } from "../../texts/table";
import type { TextNamespaces } from "../../texts/textKeys";
import { translate } from "../../texts/translate";
import type { TextKey } from "../../texts/uiTexts";

export const TEXTS_WS_AGENT = {
  wsAgent: {
    "cards.fieldsToGather": "Fields to gather",
    "cards.pagesToRead": "Pages to read",
    "cards.homepageAlways": "Homepage · always",
    "cards.aboutPageAlways": "About page · always",
    "cards.noExtraPathsOnly": "No extra paths — only the homepage and the about page are read.",
    "cards.extraPaths": "Extra paths",
    "cards.moveUp": "Move {p} up",
    "cards.moveDown": "Move {p} down",
    "cards.remove": "Remove {p}",
    "cards.addAPath": "Add a path",
    "cards.team": "/team",
    "cards.ofPaths": "{count} of {limit} paths",
    "cards.add": "Add",
    "cards.maxPagesPerRun": "Max pages per run",
    "cards.n1Page": "1 page",
    "cards.pages": "{n} pages",
    "cards.onlyFollowPagesThe": "Only follow pages the homepage links to",
    "cards.offPathsTheHomepage":
      "Off: paths the homepage does not link to are tried too — a missing one costs a request.",
    "cards.guardrails": "Guardrails",
    "cards.answerInTheCompanys": "Answer in the company’s own language as well",
    "cards.leaveAFieldEmpty": "Leave a field empty rather than guess ",
    "cards.locked": "· locked",
    "cards.alwaysOnTheAgent": "Always on — the agent never fills a field the pages do not answer.",
    "cards.citeThePageEach": "Cite the page each fact came from in the activity list",
    "cards.likeFounded2014From": "Like “Founded: 2014 — from /about”.",
    "cards.ai": "AI",
    "cards.preferredAi": "Preferred AI",
    "cards.automaticTheFirstOne": "Automatic — the first one available",
    "cards.model": "Model",
    "cards.pickAnAiFirst": "Pick an AI first",
    "cards.itsDefault": "Its default",
    "cards.useTheAiWhen": "Use the AI when available",
    "cards.offEnrichFromWebsite": "Off: Enrich from website reads what the pages state without any AI.",
    "screen.loadingTheEnrichmentAgent": "Loading the enrichment agent…",
    "screen.settingsSaved": "Settings saved",
    "screen.unsavedChanges": "Unsaved changes",
    "screen.resetToDefaults": "Reset to defaults",
    "screen.saving": "Saving…",
    "screen.saveChanges": "Save changes",
    "screen.putEverySettingBack": "Put every setting back to its default?",
    "screen.reset": "Reset",
    "screen.instructions": "Instructions",
    "screen.whatShouldTheAgent": "What should the agent know about the companies you sell to?",
    "screen.language": "Language",
    "screen.whatTheyDoHow":
      "What they do, how they operate, talking points, project descriptions, custom field values and Company AI’s replies are written in it. Names, brands, technologies, addresses, emails, URLs and numbers are never translated.",
    "screen.sameAsTheCompanys": "Same as the company’s website — default",
    "screen.withoutAnAiThe": "Without an AI, the plain reader keeps the website’s own wording — it cannot translate.",
    "screen.previewTheFullPrompt": "Preview the full prompt",
    "screen.thisIsThePrompt": "This is the prompt for the saved settings — save to see your changes in it.",
    "screen.buildingThePrompt": "Building the prompt…",
    "screen.systemPromptWhatThe": "System prompt — what the agent and Company AI are told",
    "screen.theRequestOfEach":
      "The request of each Enrich from website run — followed by the profile and the pages it read",
    "templates.promptTemplates": "Prompt templates",
    "templates.yourTemplates": "Your templates",
    "templates.noneYetTheBuilt": "None yet — the built-in templates below are what the menu offers.",
    "templates.moveUp": "Move {title} up",
    "templates.moveDown": "Move {title} down",
    "templates.edit": "Edit {title}",
    "templates.delete": "Delete {title}",
    "templates.atMostTemplatesOf": "At most {custom} templates of your own",
    "templates.addATemplate": "Add a template",
    "templates.ofYourOwn": "{count} of {custom} of your own",
    "templates.builtIn": "Built in",
    "templates.builtInTemplates": "Built-in templates",
    "templates.shown": "Shown",
    "templates.hidden": "Hidden",
    "templates.showInTheTemplates": "Show {title} in the Templates menu",
    "templates.newTemplate": "New template",
    "templates.editTemplate": "Edit template",
    "templates.promptNameThePages": "Prompt — name the pages to read, like /pricing",
    "templates.fieldsItGathers": "Fields it gathers",
    "templates.thenPressSaveChanges": "Then press Save changes below to keep it.",
    "templates.addTemplate": "Add template",
    "templates.done": "Done",
    "keys.researchDataSources": "Research data sources",
    "keys.replace": "Replace",
    "keys.connect": "Connect",
    "keys.getAKey": "Get a key",
    "keys.connected": " · connected {since}",
    "keys.apiKey": "{label} API key",
    "keys.pasteTheApiKey": "Paste the API key",
    "keys.testing": "Testing…",
    "keys.testAndSave": "Test and save",
    "cards.aRunThatCannot":
      "A run that cannot fill a required field is marked incomplete. A skipped field is never asked for and never written.",
    "cards.theHomepageAndThe":
      "The homepage and the about page are always read first. Then the agent tries these paths, top first, until it reaches the page limit.",
    "cards.theFixedRulesHold": "The fixed rules hold for every run and every chat; the switches below add to them.",
    "screen.extraGuidanceAddedTo": "Extra guidance added to the agent’s prompt, after its fixed rules.",
    "templates.readyMadePromptsIn":
      "Ready-made prompts in Company AI’s Templates menu. Each one names the pages to read, so the assistant looks in the right place. Your own come first; a built-in template can be hidden but not edited.",
    "keys.yourOwnKeysFor":
      "Your own keys for the providers Enrich from website uses beside the company's site, Wikidata, GLEIF and the national business registers. Each provider bills your account. Keys are stored encrypted and never shown again.",
  },
} as const satisfies TextNamespaces;

addTexts(TEXTS_WS_AGENT);

export type WsAgentTextKey = keyof (typeof TEXTS_WS_AGENT)["wsAgent"];

export const t = (key: WsAgentTextKey, values?: Record<string, unknown>) =>
  translate(`wsAgent.${key}` as TextKey, values);
