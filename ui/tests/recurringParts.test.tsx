// The recurring editor's small parts: date tiles in the rule's zone, the time-zone picker, and the
// preview's reference moment fixed when the editor opens.
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { tileFaces } from "../src/recurring/DateTile";
import { EditorForm } from "../src/recurring/Editor";
import { ZonePicker } from "../src/recurring/ZonePicker";
import { installFakeEngine } from "./fakeEngine";
import { renderScreen } from "./screenEnv";

afterEach(() => vi.useRealTimers());

describe("date tiles", () => {
  it("show the day in the rule's zone, else the local one", () => {
    const t = Date.parse("2025-03-31T23:30:00Z");
    expect(tileFaces(t, "America/New_York", "en-US")).toMatchObject({
      month: "MAR",
      day: "31",
      weekday: "Mon",
      time: "19:30",
    });
    expect(tileFaces(t, "Asia/Tokyo", "en-US")).toMatchObject({ month: "APR", day: "1", time: "08:30" });
    // Not a zone: the tests' own (Europe/Berlin).
    expect(tileFaces(t, "Mars/Olympus", "en-US")).toMatchObject({ month: "APR", day: "1", time: "01:30" });
  });
});

describe("the time-zone picker", () => {
  it("searches by words, picks with the keys and closes 120 ms after blur", () => {
    vi.useFakeTimers();
    const picked: string[] = [];
    render(
      <ZonePicker
        value="Europe/Berlin"
        onChange={(z) => picked.push(z)}
        zones={["UTC", "America/New_York", "America/Los_Angeles", "Europe/Berlin"]}
      />,
    );
    const input = screen.getByRole("combobox");
    expect((input as HTMLInputElement).value).toBe("Europe/Berlin");
    fireEvent.focus(input);
    fireEvent.change(input, { target: { value: "america" } });
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual([
      "America/New York",
      "America/Los Angeles",
    ]);
    fireEvent.keyDown(input, { key: "ArrowDown" });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(picked).toEqual(["America/Los_Angeles"]);
    fireEvent.focus(input);
    fireEvent.change(input, { target: { value: "nowhere" } });
    expect(screen.getByRole("listbox").textContent).toBe("—");
    fireEvent.blur(input);
    act(() => vi.advanceTimersByTime(110));
    expect(screen.queryByRole("listbox")).not.toBeNull();
    act(() => vi.advanceTimersByTime(20));
    expect(screen.queryByRole("listbox")).toBeNull();
  });
});

describe("the editor's preview", () => {
  it("keeps the moment the editor opened while the clock goes on", async () => {
    installFakeEngine({ templates: [], contactsAccount: null });
    let now = Date.parse("2025-03-10T08:00:00Z");
    renderScreen(<EditorForm accountId="a1" now={() => now} />);
    fireEvent.click(screen.getByRole("radio", { name: /Every day/ }));
    const first = () => screen.getAllByTitle(/2025/)[0].getAttribute("title");
    const before = first();
    now += 3 * 86400000;
    fireEvent.change(screen.getByRole("textbox", { name: "Name" }), { target: { value: "Daily" } });
    expect(first()).toBe(before);
    expect(before).toContain("March 11, 2025"); // 09:00 in Berlin on the 10th is the moment it opened
  });
});
