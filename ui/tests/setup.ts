import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => {
  if (typeof window === "undefined") return; // a suite of plain logic, without a document
  cleanup();
  Reflect.deleteProperty(window, "__KW__"); // the real user script installs it for good
  localStorage.clear();
});
