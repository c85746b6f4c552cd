// Lint of the front end: the recommended JavaScript and TypeScript rules, the React hooks rules
// (with the compiler-backed checks of refs, purity and state updates), and the promise rules that
// matter on a page whose every engine call is a promise. `npm run lint`; run by ctest.
import js from "@eslint/js";
import { defineConfig } from "eslint/config";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default defineConfig(
  // The deliberate type mistakes are checked by tests/types.check.mjs, not linted.
  { ignores: ["dist/", "node_modules/", "tests/types/"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  reactHooks.configs.flat.recommended,
  {
    files: ["**/*.{ts,tsx}"],
    languageOptions: {
      globals: globals.browser,
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
    rules: {
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
      "react-hooks/exhaustive-deps": "error",
    },
  },
  {
    // The page itself: a promise nobody handles is a failure nobody sees.
    files: ["src/**/*.{ts,tsx}", "testpages/**/*.{ts,tsx}"],
    rules: {
      "@typescript-eslint/no-floating-promises": "error",
      "@typescript-eslint/no-misused-promises": ["error", { checksVoidReturn: { attributes: false } }],
    },
  },
  {
    // Node scripts; the browser tests also hand functions to the page, which run there.
    files: ["**/*.mjs", "*.config.ts", "fonts.ts", "frameBuild.ts", "workspaceBuild.ts", "eslint.config.js"],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
  {
    // The shell's page script (embedded by the shell's build) runs as a classic script at document
    // start, before the page's own code.
    files: ["src/engine/shellScript.js"],
    languageOptions: { sourceType: "script", globals: globals.browser },
  },
  {
    // The message body frame's script runs inside the frame as a classic script.
    files: ["src/mail/frame/frameScript.js"],
    languageOptions: { sourceType: "script", globals: globals.browser },
    rules: { "no-unused-vars": ["error", { varsIgnorePattern: "^kwDarkAdapt$" }] },
  },
);
