// Lint of the front end: the recommended JavaScript and TypeScript rules, the React hooks rules
// (with the compiler-backed checks of refs, purity and state updates), the promise rules that
// matter on a page whose every engine call is a promise, no import cycles in the page, and the
// size gates of eslint.ceilings.js. `npm run lint` (after Prettier's check); run by ctest.
import js from "@eslint/js";
import { defineConfig } from "eslint/config";
import { createNodeResolver, importX } from "eslint-plugin-import-x";
import reactHooks from "eslint-plugin-react-hooks";
import reactX from "eslint-plugin-react-x";
import globals from "globals";
import tseslint from "typescript-eslint";
import { CEILINGS, DEFAULT_CEILING } from "./eslint.ceilings.js";

/** One block per folder of src/: past the folder's ceiling a function is a warning. */
const sizeGate = (files, { lines, complexity }) => ({
  files,
  rules: {
    "max-lines-per-function": ["warn", { max: lines, skipBlankLines: true, skipComments: true, IIFEs: true }],
    complexity: ["warn", complexity],
  },
});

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
    // No module of the page imports itself back through others, type imports and lazy chunks
    // included; a list in JSX keys its items.
    files: ["src/**/*.{ts,tsx}"],
    plugins: { "import-x": importX, "react-x": reactX },
    settings: {
      "import-x/extensions": [".ts", ".tsx", ".js"],
      "import-x/parsers": { "@typescript-eslint/parser": [".ts", ".tsx"] },
      "import-x/resolver-next": [createNodeResolver({ extensions: [".ts", ".tsx", ".js"] })],
    },
    rules: {
      "import-x/no-cycle": ["error", { includeTypes: true }],
      "react-x/no-missing-key": "warn",
    },
  },
  sizeGate(["src/**/*.{ts,tsx}"], DEFAULT_CEILING),
  ...Object.entries(CEILINGS).map(([folder, ceiling]) => sizeGate([`src/${folder}/**/*.{ts,tsx}`], ceiling)),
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
