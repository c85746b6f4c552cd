import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  Avatar,
  Badge,
  badgeKind,
  Button,
  DataTable,
  Dialog,
  dialogWidth,
  Drawer,
  drawerWidth,
  Field,
  Icon,
  ICON_NAMES,
  initials,
  installSelectMenu,
  Notice,
  placeSelectMenu,
  placeTooltip,
  SearchInput,
  SelectField,
  SlidePane,
  STATUS_BADGE,
  Tooltip,
  type IconName,
} from "../src/kit";

const TOKENS: Record<string, [string, string]> = {
  "--c-bg": ["#f5f6f9", "#0d0f12"],
  "--c-panel": ["#fff", "#15171b"],
  "--c-panel-2": ["#fbfcfd", "#191c21"],
  "--c-inset": ["#eef0f4", "#20242b"],
  "--c-border": ["#e6e9ef", "#262b33"],
  "--c-border-soft": ["#eef0f4", "#1e222a"],
  "--c-fg": ["#14161b", "#e9ebef"],
  "--c-fg-2": ["#59606c", "#98a0ac"],
  "--c-fg-3": ["#8b919d", "#666d79"],
  "--c-accent": ["#1795cf", "#38b6e8"],
  "--c-accent-2": ["#1a6fa0", "#7fd3f2"],
  "--c-accent-soft": ["#e6f4fb", "#38b6e821"],
  "--c-success": ["#12924a", "#30d158"],
  "--c-success-soft": ["#e6f5ec", "#30d15821"],
  "--c-warning": ["#c2690a", "#ffb340"],
  "--c-warning-soft": ["#fbeed9", "#ffb34021"],
  "--c-error": ["#d4342a", "#ff5a4f"],
  "--c-error-soft": ["#fcebe9", "#ff5a4f21"],
  "--c-purple": ["#6d4ff0", "#9d86ff"],
  "--c-purple-soft": ["#ece7fd", "#9d86ff26"],
  "--c-grid": ["#14161b0f", "#ffffff0d"],
  "--c-code": ["#f7f9fb", "#0a0c0f"],
  "--c-alert-fg": ["#c22e24", "#ff5a4f"],
  "--c-alert-warning-fg": ["#9d5508", "#ffb340"],
};

describe("theme", () => {
  const css = readFileSync(resolve(__dirname, "../src/kit/theme.css"), "utf8");
  const block = (selector: string) => {
    const body = css.slice(css.indexOf(`${selector} {`)).split("}")[0];
    return Object.fromEntries([...body.matchAll(/(--c-[\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
  };

  it("defines every colour token for light and dark", () => {
    expect(block(":root")).toEqual(Object.fromEntries(Object.entries(TOKENS).map(([k, v]) => [k, v[0]])));
    expect(block(":root.dark")).toEqual(Object.fromEntries(Object.entries(TOKENS).map(([k, v]) => [k, v[1]])));
  });

  it("loads each font subset from the page's own files with the two unicode ranges", () => {
    const fonts = readFileSync(resolve(__dirname, "../src/kit/fonts.css"), "utf8");
    const faces = [
      ...fonts.matchAll(
        /font-family: "([^"]+)";[^}]*font-weight: ([\d ]+);[^}]*url\("([^"]+)"\)[^}]*unicode-range:\s*([^;]+);/g,
      ),
    ];
    expect(faces.map((f) => [f[1], f[2], f[3]])).toEqual([
      ["Bricolage Grotesque", "200 800", "/fonts/BricolageGrotesque-latin.woff2"],
      ["Bricolage Grotesque", "200 800", "/fonts/BricolageGrotesque-latin-ext.woff2"],
      ["Inter", "100 900", "/fonts/Inter-latin.woff2"],
      ["Inter", "100 900", "/fonts/Inter-latin-ext.woff2"],
      ["JetBrains Mono", "100 800", "/fonts/JetBrainsMono-latin.woff2"],
      ["JetBrains Mono", "100 800", "/fonts/JetBrainsMono-latin-ext.woff2"],
    ]);
    const latin =
      "U+0000-00FF, U+0131, U+0152-0153, U+02BB-02BC, U+02C6, U+02DA, U+02DC, U+0304, U+0308, U+0329, U+2000-206F, U+20AC, U+2122, U+2191, U+2193, U+2212, U+2215, U+FEFF, U+FFFD";
    const ext =
      "U+0100-02BA, U+02BD-02C5, U+02C7-02CC, U+02CE-02D7, U+02DD-02FF, U+0304, U+0308, U+0329, U+1D00-1DBF, U+1E00-1E9F, U+1EF2-1EFF, U+2020, U+20A0-20AB, U+20AD-20C4, U+2113, U+2C60-2C7F, U+A720-A7FF";
    expect(faces.map((f) => f[4].replace(/\s+/g, " "))).toEqual([latin, ext, latin, ext, latin, ext]);
    expect(fonts.match(/font-display: swap;/g)).toHaveLength(6);
  });
});

describe("icons and badges", () => {
  it("has the 52 names; an unknown name draws grid; the size sets the box", () => {
    expect(ICON_NAMES).toHaveLength(52);
    const { container } = render(
      <>
        <Icon name="grid" size={20} />
        <Icon name={"nope" as IconName} size={20} />
      </>,
    );
    const [grid, unknown] = container.querySelectorAll("svg");
    expect(unknown.innerHTML).toBe(grid.innerHTML);
    expect([
      grid.getAttribute("width"),
      grid.getAttribute("height"),
      grid.getAttribute("viewBox"),
      grid.getAttribute("stroke-width"),
    ]).toEqual(["20", "20", "0 0 24 24", "1.8"]);
  });

  it.each([
    ["delivered", "green"],
    ["sent", "blue"],
    ["opened", "blue"],
    ["clicked", "purple"],
    ["bounced", "red"],
    ["failed", "red"],
    ["complained", "red"],
    ["queued", "gray"],
    ["draft", "gray"],
    ["scheduled", "amber"],
    ["pending", "amber"],
  ])("status %s is %s", (status, kind) => expect(STATUS_BADGE[status]).toBe(kind));

  it("an unknown badge kind is gray", () => {
    expect(badgeKind("teal")).toBe("gray");
    render(<Badge kind="teal">x</Badge>);
    expect(screen.getByText("x").className).toBe("kw-badge kw-badge-gray");
  });
});

describe("Avatar initials", () => {
  it.each([
    ["Ada Lovelace", "AL"],
    ["ada", "A"],
    ["o'brien", "OB"],
    ["  Jean-Luc   Picard ", "JL"],
    ["", "?"],
    [null, "?"],
    ["!!!", "?"],
    ["élodie durand", "ÉD"],
    ["42 Street", "4S"],
    ["😀 Smile", "S"],
  ])("%j gives %j", (name, text) => expect(initials(name)).toBe(text));

  it("sizes the text at 36 % and falls back to a neutral colour", () => {
    render(<Avatar name="Ada Lovelace" size={50} />);
    const el = screen.getByText("AL");
    expect(el.style.fontSize).toBe("18px");
    expect(el.style.background).not.toBe("");
  });
});

describe("Notice", () => {
  it.each([
    ["!Could not send.", "alert", "Could not send."],
    ["Sent.", "status", "Sent."],
    ["Not ! an error", "status", "Not ! an error"],
  ])("%j shows as %s", (text, role, shown) => {
    const onDismiss = vi.fn();
    render(<Notice text={text} onDismiss={onDismiss} />);
    expect(screen.getByRole(role).textContent).toContain(shown);
    expect(screen.getByRole(role).textContent).not.toContain(`!${shown}`);
    // (That an icon button's title is not read again as its description is checked in Chromium's
    // accessibility tree: the description computation here counts the title twice.)
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(onDismiss).toHaveBeenCalled();
  });
});

describe("Button with a disabled reason", () => {
  it("stays focusable, is named by its text alone, reads the reason once as its description, and ignores clicks", async () => {
    const onClick = vi.fn();
    render(
      <Button disabledReason="Add a recipient first" onClick={onClick}>
        Send
      </Button>,
    );
    const b = screen.getByRole("button", { name: "Send", description: "Add a recipient first" });
    expect(b).not.toHaveProperty("disabled", true);
    expect(b.getAttribute("aria-disabled")).toBe("true");
    expect(document.body.textContent!.split("Add a recipient first")).toHaveLength(2); // once in the page
    await userEvent.click(b);
    expect(onClick).not.toHaveBeenCalled();
    b.focus();
    expect(document.activeElement).toBe(b);
  });
});

describe("fields", () => {
  it("link their hint or error to the control and mark an error invalid", () => {
    render(
      <>
        <Field label="Email" hint="Your mailbox address." aria-describedby="extra" />
        <span id="extra">Shown above.</span>
        <Field label="Password" type="password" hint="Not shown while in error." error="That password is not right." />
        <SelectField label="Theme" error="Pick one.">
          <option>System</option>
        </SelectField>
        <SearchInput value="" onChange={() => {}} placeholder="Search mail" />
      </>,
    );
    const email = screen.getByRole("textbox", { name: "Email", description: "Shown above. Your mailbox address." });
    expect(email.getAttribute("aria-invalid")).toBeNull();
    const password = screen.getByLabelText("Password");
    expect(password.getAttribute("aria-invalid")).toBe("true");
    expect(document.getElementById(password.getAttribute("aria-describedby")!)!.textContent).toBe(
      "That password is not right.",
    );
    expect(screen.queryByText("Not shown while in error.")).toBeNull();
    expect(screen.getByRole("combobox", { name: "Theme", description: "Pick one." }).getAttribute("aria-invalid")).toBe(
      "true",
    );
    expect(screen.getByRole("searchbox", { name: "Search mail" })).toBeTruthy();
  });

  it("the search box shows a focus ring", () => {
    const css = readFileSync(resolve(__dirname, "../src/kit/theme.css"), "utf8");
    expect(css).toMatch(/\.kw-search input:focus-visible \{[^}]*outline: 2px solid var\(--c-accent\)/);
  });
});

describe("Dialog and Drawer", () => {
  it.each([
    [620, 806],
    [440, 572],
    [undefined, 624],
  ])("a dialog asked for %s is %d px wide", (asked, px) => expect(dialogWidth(asked)).toBe(px));
  it("a drawer grows by 1.4", () => expect([drawerWidth(), drawerWidth(300)]).toEqual([644, 420]));

  function Host({ ignore = false }: { ignore?: boolean }) {
    const [open, setOpen] = useState(false);
    const [extra, setExtra] = useState(true);
    return (
      <>
        <button onClick={() => setOpen(true)}>opener</button>
        <Dialog open={open} title="T" width={620} onClose={() => setOpen(false)} ignoreOtherDialogs={ignore}>
          <input aria-label="first" />
          {extra && <button onClick={() => setExtra(false)}>vanish</button>}
          <button disabled>off</button>
          <a>not a link</a>
          <span tabIndex={0} hidden>
            hidden
          </span>
        </Dialog>
      </>
    );
  }

  beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
  afterEach(() => vi.useRealTimers());

  it("traps focus, wraps Tab both ways, closes on Escape and gives focus back", async () => {
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    render(<Host />);
    const opener = screen.getByText("opener");
    opener.focus();
    await user.click(opener);
    const dialog = screen.getByRole("dialog", { name: "T" });
    expect(dialog.style.width).toBe("806px");
    const close = screen.getByRole("button", { name: "Close dialog" });
    expect(document.activeElement).toBe(close);
    await user.tab();
    expect(document.activeElement).toBe(screen.getByLabelText("first"));
    await user.tab();
    expect(document.activeElement).toBe(screen.getByText("vanish"));
    await user.tab();
    expect(document.activeElement).toBe(close);
    await user.tab({ shift: true });
    expect(document.activeElement).toBe(screen.getByText("vanish"));
    await user.keyboard("{Escape}");
    act(() => vi.advanceTimersByTime(300));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("takes focus back when the focused element goes away", async () => {
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    render(<Host />);
    await user.click(screen.getByText("opener"));
    const vanish = screen.getByText("vanish");
    vanish.focus();
    await user.click(vanish);
    await vi.waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: "Close dialog" })));
  });

  it("stays mounted while it slides out, and a backdrop press closes", async () => {
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    render(<Host />);
    await user.click(screen.getByText("opener"));
    fireEvent.mouseDown(document.querySelector(".kw-backdrop")!);
    expect(document.querySelector(".kw-backdrop.kw-leaving")).not.toBeNull();
    act(() => vi.advanceTimersByTime(259));
    expect(screen.queryByRole("dialog")).not.toBeNull();
    act(() => vi.advanceTimersByTime(2));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("Escape that the content already handled leaves the dialog open", async () => {
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    const onClose = vi.fn();
    render(
      <Dialog open title="T" onClose={onClose}>
        <input aria-label="combo" onKeyDown={(e) => e.key === "Escape" && e.preventDefault()} />
      </Dialog>,
    );
    await user.click(screen.getByLabelText("combo"));
    await user.keyboard("{Escape}");
    expect(onClose).not.toHaveBeenCalled();
    await user.click(screen.getByRole("button", { name: "Close dialog" }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("Escape inside a nested dialog closes only that one", async () => {
    function Nested() {
      const [outer, setOuter] = useState(true);
      const [inner, setInner] = useState(true);
      return (
        <Dialog open={outer} title="outer" onClose={() => setOuter(false)}>
          <Drawer open={inner} title="inner" onClose={() => setInner(false)}>
            <input aria-label="inside" />
          </Drawer>
        </Dialog>
      );
    }
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    render(<Nested />);
    expect(screen.getByRole("dialog", { name: "inner" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Close drawer" })).toBeTruthy();
    await user.click(screen.getByLabelText("inside"));
    await user.keyboard("{Escape}");
    act(() => vi.advanceTimersByTime(300));
    expect(screen.queryByText("inner")).toBeNull();
    expect(screen.queryByText("outer")).not.toBeNull();
  });
});

describe("placement", () => {
  const vp = { width: 1000, height: 700 };
  it.each([
    [
      "a narrow select near the bottom with more room above opens upwards, 200 wide",
      { left: 20, top: 640, width: 150, height: 30 },
      { above: true, width: 200, left: 20, maxHeight: 632, bottom: 60 },
    ],
    [
      "room below wins",
      { left: 20, top: 100, width: 300, height: 30 },
      { above: false, width: 300, left: 20, maxHeight: 562, top: 130 },
    ],
    [
      "less than 180 below but even less above stays below",
      { left: 20, top: 100, width: 150, height: 30 },
      { above: false, width: 200, left: 20, maxHeight: 562, top: 130 },
    ],
    [
      "a wide select is capped at 440 and kept 8 px inside",
      { left: 900, top: 10, width: 600, height: 30 },
      { above: false, width: 440, left: 552, maxHeight: 652, top: 40 },
    ],
    [
      "the height is at least 120",
      { left: -30, top: 10, width: 100, height: 680 },
      { above: false, width: 200, left: 8, maxHeight: 120, top: 690 },
    ],
  ])("%s", (_, rect, want) => expect(placeSelectMenu(rect, vp)).toEqual(want));

  it.each([
    [
      "above by default",
      { left: 100, top: 300, width: 40, height: 20 },
      undefined,
      { top: 262, left: 70, above: true },
    ],
    [
      "below when no room above",
      { left: 100, top: 20, width: 40, height: 20 },
      undefined,
      { top: 48, left: 70, above: false },
    ],
    [
      "kept inside the right edge",
      { left: 980, top: 300, width: 20, height: 20 },
      undefined,
      { top: 262, left: 892, above: true },
    ],
    [
      "aimed at the pointer",
      { left: 100, top: 300, width: 400, height: 20 },
      450,
      { top: 262, left: 400, above: true },
    ],
  ])("tooltip %s", (_, target, pointer, want) =>
    expect(placeTooltip(target, { width: 100, height: 30 }, vp, pointer)).toMatchObject(want),
  );
});

describe("SelectMenu", () => {
  it("replaces the popup: opens on press, moves past disabled options, chooses through a change event", () => {
    const off = installSelectMenu(document);
    const onChange = vi.fn();
    render(
      <>
        <label htmlFor="s">Theme</label>
        <select id="s" defaultValue="b" onChange={(e) => onChange(e.target.value)}>
          <optgroup label="Group">
            <option value="a">A</option>
            <option value="b">B</option>
            <option value="c" disabled>
              C
            </option>
          </optgroup>
          <option value="d">D</option>
        </select>
      </>,
    );
    const select = screen.getByRole("combobox", { name: "Theme" });
    // The select keeps focus and points at the highlighted option of the list box it controls.
    const highlighted = () => document.getElementById(select.getAttribute("aria-activedescendant")!)!;
    fireEvent.mouseDown(select, { button: 0 });
    const menu = screen.getByRole("listbox", { name: "Theme" });
    expect([select.getAttribute("aria-expanded"), select.getAttribute("aria-controls")]).toEqual(["true", menu.id]);
    expect(menu.querySelector(".kw-select-group")!.textContent).toBe("Group");
    expect(
      within(menu)
        .getAllByRole("option")
        .map((o) => o.textContent),
    ).toEqual(["A", "B", "C", "D"]);
    expect(highlighted().textContent).toBe("B");
    expect(menu.querySelector('[aria-selected="true"]')).toBe(highlighted());
    fireEvent.keyDown(select, { key: "ArrowDown" });
    expect(highlighted().textContent).toBe("D");
    fireEvent.keyDown(select, { key: "ArrowDown" });
    expect(highlighted().textContent).toBe("A");
    fireEvent.keyDown(select, { key: "Enter" });
    expect(screen.queryByRole("listbox")).toBeNull();
    expect([select.getAttribute("aria-expanded"), select.getAttribute("aria-activedescendant")]).toEqual([
      "false",
      null,
    ]);
    expect((select as HTMLSelectElement).value).toBe("a");
    expect(onChange).toHaveBeenCalledWith("a");
    fireEvent.keyDown(select, { key: " " });
    expect(screen.queryByRole("listbox")).not.toBeNull();
    fireEvent.keyDown(select, { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    off();
  });

  it("closes when the page scrolls under it, not when the menu itself scrolls", () => {
    const off = installSelectMenu(document);
    const { container } = render(
      <div style={{ overflow: "auto" }} data-testid="pane">
        <select aria-label="Folder">
          <option>Inbox</option>
        </select>
      </div>,
    );
    fireEvent.mouseDown(screen.getByRole("combobox", { name: "Folder" }), { button: 0 });
    fireEvent.scroll(screen.getByRole("listbox"));
    expect(screen.queryByRole("listbox")).not.toBeNull();
    fireEvent.scroll(container.firstElementChild!);
    expect(screen.queryByRole("listbox")).toBeNull();
    off();
  });

  it.each([
    [
      "multiple",
      <select multiple key="m">
        <option>a</option>
      </select>,
    ],
    [
      "disabled",
      <select disabled key="d">
        <option>a</option>
      </select>,
    ],
    [
      "a list box",
      <select size={4} key="s">
        <option>a</option>
      </select>,
    ],
  ])("leaves a %s select alone", (_, el) => {
    const off = installSelectMenu(document);
    const { container } = render(el);
    fireEvent.mouseDown(container.querySelector("select")!, { button: 0 });
    expect(document.querySelector(".kw-select-menu")).toBeNull();
    off();
  });
});

describe("Tooltip", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("opens 250 ms after the pointer enters, at once on focus, closes 160 ms after leaving and on Escape", () => {
    render(
      <Tooltip text="Tip">
        <button>target</button>
      </Tooltip>,
    );
    // The target is described by the tip whether it shows or not.
    const b = screen.getByRole("button", { name: "target", description: "Tip" });
    fireEvent.pointerEnter(b);
    act(() => vi.advanceTimersByTime(249));
    expect(screen.queryByRole("tooltip")).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByRole("tooltip").textContent).toBe("Tip");
    fireEvent.pointerLeave(b);
    act(() => vi.advanceTimersByTime(159));
    expect(screen.queryByRole("tooltip")).not.toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole("tooltip")).toBeNull();
    fireEvent.focus(b);
    expect(screen.queryByRole("tooltip")).not.toBeNull();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("tooltip")).toBeNull();
  });
});

describe("DataTable", () => {
  interface Row {
    id: string;
    name: string;
  }
  function table(onRow: (r: Row) => void, onStar: () => void) {
    return render(
      <DataTable
        columns={[
          { key: "n", header: "Name", cell: (r: Row) => r.name },
          { key: "a", header: "", cell: () => <button onClick={onStar}>Star</button> },
        ]}
        rows={[{ id: "r1", name: "Quarterly report.pdf" }]}
        rowKey={(r) => r.id}
        rowLabel={(r) => r.name}
        onRowClick={onRow}
      />,
    );
  }

  it("a clickable row has a name and answers a click, Enter and Space", () => {
    const onRow = vi.fn();
    table(onRow, () => {});
    const row = screen.getByRole("row", { name: "Quarterly report.pdf" });
    fireEvent.click(screen.getByText("Quarterly report.pdf"));
    fireEvent.keyDown(row, { key: "Enter" });
    fireEvent.keyDown(row, { key: " " });
    fireEvent.keyDown(row, { key: "a" });
    expect(onRow).toHaveBeenCalledTimes(3);
  });

  it("a control inside a row is pressed alone, by pointer or by key", () => {
    const onRow = vi.fn();
    const onStar = vi.fn();
    table(onRow, onStar);
    const star = screen.getByRole("button", { name: "Star" });
    fireEvent.click(star);
    fireEvent.keyDown(star, { key: "Enter" });
    fireEvent.keyDown(star, { key: " " });
    expect(onStar).toHaveBeenCalledTimes(1);
    expect(onRow).not.toHaveBeenCalled();
  });
});

describe("SlidePane", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("keeps a snapshot of the old content while the new one slides in from the side its order says", () => {
    const order = ["a", "b"];
    const { rerender, container } = render(
      <SlidePane paneKey="b" order={order}>
        content b
      </SlidePane>,
    );
    rerender(
      <SlidePane paneKey="a" order={order}>
        content a
      </SlidePane>,
    );
    const layers = container.querySelectorAll(".kw-slide-layer");
    expect([...layers].map((l) => l.textContent)).toEqual(["content b", "content a"]);
    expect(layers[0].getAttribute("aria-hidden")).toBe("true");
    expect(layers[0].classList.contains("kw-out-right")).toBe(true);
    expect(layers[1].classList.contains("kw-in-left")).toBe(true);
    act(() => vi.advanceTimersByTime(260));
    expect(container.querySelectorAll(".kw-slide-layer")).toHaveLength(1);
  });

  it("a render in the middle of a slide leaves the slide running", () => {
    // An order written inline is a new array at every render of the parent.
    const { rerender, container } = render(
      <SlidePane paneKey="a" order={["a", "b"]}>
        content a
      </SlidePane>,
    );
    rerender(
      <SlidePane paneKey="b" order={["a", "b"]}>
        content b
      </SlidePane>,
    );
    act(() => vi.advanceTimersByTime(100));
    rerender(
      <SlidePane paneKey="b" order={["a", "b"]}>
        content b, changed
      </SlidePane>,
    );
    const layers = container.querySelectorAll(".kw-slide-layer");
    expect([...layers].map((l) => l.textContent)).toEqual(["content a", "content b, changed"]);
    expect(layers[1].classList.contains("kw-in-right")).toBe(true);
    act(() => vi.advanceTimersByTime(160));
    expect(container.querySelectorAll(".kw-slide-layer")).toHaveLength(1);
  });

  it("the snapshot gives up its ids and control names to the live content", () => {
    const pane = (key: string) => (
      <SlidePane paneKey={key}>
        <h3 id="pane-title">{key}</h3>
        <input type="radio" name="density" defaultChecked aria-label={`radio ${key}`} />
      </SlidePane>
    );
    const { rerender } = render(pane("a"));
    rerender(pane("b"));
    expect(document.querySelectorAll("#pane-title")).toHaveLength(1);
    expect(document.getElementById("pane-title")!.textContent).toBe("b");
    expect(document.querySelectorAll('input[name="density"]')).toHaveLength(1);
    expect((screen.getByLabelText("radio b") as HTMLInputElement).checked).toBe(true);
  });
});
