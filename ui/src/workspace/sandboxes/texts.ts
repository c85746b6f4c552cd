// The e-mail sandbox screens' texts by their key under "sandbox". Importing this loads their table,
// so a screen that says `t` has it.
import "../../texts/uiTexts.workspace";
import type { TEXTS_WORKSPACE } from "../../texts/uiTexts.workspace";
import { translate } from "../../texts/translate";
import type { TextKey } from "../../texts/uiTexts";

export type SandboxTextKey = keyof (typeof TEXTS_WORKSPACE)["sandbox"];

export const t = (key: SandboxTextKey, values?: Record<string, unknown>) =>
  translate(`sandbox.${key}` as TextKey, values);
