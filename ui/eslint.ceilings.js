// The size gates' ceilings: for each folder of src/, the longest function (lines, without blank
// lines and comments) and the highest cyclomatic complexity it holds today. Past its ceiling a
// function is a lint warning, and `npm run lint` allows none, so no folder's worst grows; lower a
// figure when the code under it shrinks. A file of src/ outside these folders has the default.
export const DEFAULT_CEILING = { lines: 80, complexity: 10 };
export const CEILINGS = {
  agents: { lines: 44, complexity: 13 },
  app: { lines: 89, complexity: 20 },
  calendar: { lines: 176, complexity: 30 },
  compose: { lines: 110, complexity: 16 },
  contacts: { lines: 48, complexity: 6 },
  engine: { lines: 25, complexity: 12 },
  files: { lines: 128, complexity: 16 },
  kit: { lines: 144, complexity: 15 },
  mail: { lines: 166, complexity: 25 },
  recurring: { lines: 285, complexity: 40 },
  settings: { lines: 138, complexity: 16 },
  signin: { lines: 121, complexity: 10 },
  texts: { lines: 10, complexity: 6 },
  workspace: { lines: 419, complexity: 70 },
};
