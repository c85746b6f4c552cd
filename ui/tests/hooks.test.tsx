import { render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { useShellEvent } from "../src/engine/hooks";
import { installFakeShell } from "./fakeShell";

function Listener({ onMenu }: { onMenu: (p: unknown) => void }) {
  useShellEvent("menu", onMenu);
  return null;
}

describe("useShellEvent", () => {
  it("hears events while mounted, with the newest handler, and unsubscribes on unmount", async () => {
    const { emit, listeners } = installFakeShell();
    const first = vi.fn();
    const second = vi.fn();
    const view = render(<Listener onMenu={first} />);
    await vi.waitFor(() => expect(listeners.get("menu")?.size).toBe(1));
    emit("menu", "refresh");
    view.rerender(<Listener onMenu={second} />);
    emit("menu", "settings");
    view.unmount();
    await vi.waitFor(() => expect(listeners.get("menu")?.size).toBe(0));
    emit("menu", "star");
    expect(first.mock.calls).toEqual([["refresh"]]);
    expect(second.mock.calls).toEqual([["settings"]]);
  });

  it("a screen gone before its subscription resolved still ends it and hears nothing", async () => {
    const { emit, listeners } = installFakeShell();
    const got = vi.fn();
    render(<Listener onMenu={got} />).unmount();
    await Promise.resolve();
    await Promise.resolve();
    emit("menu", "refresh");
    expect(got).not.toHaveBeenCalled();
    expect(listeners.get("menu")?.size ?? 0).toBe(0);
  });
});
