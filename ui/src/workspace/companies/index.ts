// What the Company AI pane takes from the companies screens.
export { mergeAiPatch, type AiPatch, type CompanyForm } from "./form";
export { normaliseSocialLink, type SocialLink } from "./social";
export { CATEGORIES, isCategoryId } from "./model";
