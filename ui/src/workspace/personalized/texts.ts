// The personalized-email screens' texts (writing to many, one company's email, merge fields) by their key under "wsPersonalized". Importing this adds their table, so a
// screen that says `t` has it.
import { addTexts } from "../../texts/table";
import type { TextNamespaces } from "../../texts/textKeys";
import { translate } from "../../texts/translate";
import type { TextKey } from "../../texts/uiTexts";

export const TEXTS_WS_PERSONALIZED = {
  wsPersonalized: {
    "many.preview": "Preview",
    "many.previewFor": "Preview for {name}",
    "many.previousPerson": "Previous person",
    "many.next": "Next person",
    "many.from": "From",
    "many.subject": "Subject",
    "many.openingLineEditedBy": "Opening line · edited by you",
    "many.openingLineWrittenBy": "Opening line · written by AI",
    "many.openingLineFromThe": "Opening line · from the profile",
    "many.anotherFromTheProfile": "Another from the profile",
    "many.templatePreview": "Template preview",
    "many.pickATemplateTo": "Pick a template to see it here.",
    "many.yourPostalAddressAnd": "Your postal address and an unsubscribe link go below this.",
    "many.readingWhoThisGoes": "Reading who this goes to…",
    "many.writeToMany": "Write to many · {title}",
    "many.sendTo": "Send to",
    "many.ready": "{n} ready",
    "many.skipped": "{n} skipped",
    "many.leftOut": "{n} left out",
    "many.howToWriteIt": "How to write it",
    "many.loading": "Loading…",
    "many.noPublishedTemplatesYet": "No published templates yet. Publish one under Templates, or write the email here.",
    "many.template": "Template",
    "many.pickAPublishedTemplate": "Pick a published template",
    "many.couldNotOpenThat": "Could not open that template.",
    "many.write": "Write ",
    "many.toGiveAnyoneWithout":
      " to give anyone without a value a fallback — otherwise they are skipped. Kestrelwing adds your postal address and an unsubscribe link to every copy.",
    "many.isOneSentencePer":
      " is one sentence per company. By default it is written from each company’s profile; check them in the preview.",
    "many.writingTheOpeningLines": "Writing the opening lines…",
    "many.writingOf": "Writing {done} of {total}…",
    "many.stop": "Stop",
    "many.writeThemWithAi": "Write them with AI",
    "many.connectAnAiTo": "Connect an AI to write them",
    "many.noPostalAddress": "no postal address",
    "many.openSettings": "Open Settings",
    "many.noSender": "no sender",
    "many.noneOfYourAddresses": " None of your addresses can send yet.",
    "many.n1EmailGoesOut": "1 email goes out now.",
    "many.separateEmailsGoOut": "{n} separate emails go out now.",
    "many.yesSend": "Yes, send {n}",
    "many.sent": "Sent",
    "many.backToThePreview": "Back to the preview",
    "many.writeItWithEmail": "Write it with Email AI",
    "many.hideEmailAi": "Hide Email AI",
    "many.eachOneShowsIn": "Each one shows in Emails in a few seconds. ",
    "many.openEmails": "Open Emails",
    "many.everyone": "Everyone",
    "many.sendTo2": "Send to {name}",
    "company.personalizedEmail": "Personalized email · {name}",
    "company.person": "Person",
    "company.nobodyLinked": "Nobody at {name} is linked yet.",
    "company.noOffersYetAdd": "No offers yet. Add one under What to pitch.",
    "company.offerToPitch": "Offer to pitch",
    "company.matchesOnThisProfile": "Matches {signals} on this profile.",
    "company.noMatchingSignalsOn": "No matching signals on this profile.",
    "company.writingTheOpeningLine": "Writing the opening line…",
    "company.writtenFromSProfile": "Written from {name}’s profile and talking points. Check it before you send.",
    "company.thereIsOnlyOne": "There is only one line to write from this profile yet.",
    "company.regenerate": "Regenerate",
    "company.untilThenTheLine": ". Until then the line comes from the profile.",
    "company.fillWithAi": "Fill with AI ›",
    "company.connectingToTheAi": "Connecting to the AI bridge… approve it in its terminal",
    "company.connectAnAiTo": "Connect an AI to write this line",
    "company.openTemplates": "Open Templates",
    "company.warnings": "Warnings",
    "company.aSampleContact": "a sample contact",
    "company.kestrelwingAddsYourPostal": "Kestrelwing adds your postal address and an unsubscribe link below this.",
    "company.queued": "queued",
    "company.showsInEmailsIn": " Shows in Emails in a few seconds",
    "parts.inserts": "Inserts {f}",
    "parts.email": "Email",
    "parts.editTheOpeningLine": "Edit the opening line: {line}",
    "parts.noneOfYourAddresses": "None of your addresses can send yet. ",
    "parts.openInbox": "Open Inbox",
    "parts.loadingYourAddresses": "Loading your addresses…",
    "parts.templateName": "Template name",
    "parts.saving": "Saving…",
    "parts.saveTemplate": "Save template",
    "parts.saveAsTemplate": "Save as template",
    "parts.openInTheDesigner": "Open in the designer",
    "merge.mergeFields": "Merge fields",
    "merge.useTheseInAny":
      "Use these in any email, broadcast or automation. Each one fills in per recipient. Values shown for {name}.",
    "merge.noValueYet": "no value yet",
  },
} as const satisfies TextNamespaces;

addTexts(TEXTS_WS_PERSONALIZED);

export type WsPersonalizedTextKey = keyof (typeof TEXTS_WS_PERSONALIZED)["wsPersonalized"];

export const t = (key: WsPersonalizedTextKey, values?: Record<string, unknown>) =>
  translate(`wsPersonalized.${key}` as TextKey, values);
