import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => {
  if (typeof window === "undefined") return; // a suite of plain logic, without a document
  cleanup();
  delete window.__KW__;
  localStorage.clear();
});
