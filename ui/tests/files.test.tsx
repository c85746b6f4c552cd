// The files tab against the fake engine: what preview a file gets, the list's paging, retries and
// states, the detail's actions and their questions, Open message, the previews' fetching and
// decoding, the PDF's sizing and draw queue, the attach dialog and the composer's Files tool.
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore, useAppStore } from "../src/app/store";
import type { AccountView, FileRow, FilesPage, TablePreview } from "../src/engine/contract";
import { AttachFromFiles, footerText, movedTo, tabStop } from "../src/files/AttachFromFiles";
import { FilesPane, FilesRail } from "../src/files/FilesTab";
import { previewOf, tileText } from "../src/files/kinds";
import { nextCursor } from "../src/files/list";
import { DrawQueue, pageSize, pageWidth } from "../src/files/pdfLayout";
import { gridOf, previewText, Sheets } from "../src/files/Previews";
import { FILES_VIEW_START, useFilesView } from "../src/files/store";
import { attachedFileIds } from "../src/compose/Tools";
import PdfPreview from "../src/files/PdfPreview";
import { account, envelope, installFakeEngine, type FakeEngine } from "./fakeEngine";
import { renderScreen } from "./screenEnv";

const NOW = Date.parse("2025-03-10T12:00:00Z");

// The PDF library stands aside: a document of three letter pages whose draws are recorded.
const pdf = vi.hoisted(() => ({ rendered: [] as number[], closed: 0, fail: false }));
vi.mock("../src/files/pdfRenderer", () => ({
  openPdf: async (bytes: Uint8Array) => {
    if (pdf.fail) throw new Error("not a PDF");
    return {
      pages: 3 + bytes.length * 0,
      size: async () => ({ width: 612, height: 792 }),
      render: async (page: number) => void pdf.rendered.push(page),
      close: async () => void (pdf.closed += 1),
    };
  },
}));

let n = 0;
function row(fields: Partial<FileRow> = {}): FileRow {
  n += 1;
  return {
    id: `f${n}`,
    filename: `file-${n}.pdf`,
    contentType: "application/pdf",
    sizeBytes: 2048,
    kind: "pdf",
    direction: "received",
    counterpart: { address: "bo@b.co", name: "Bo" },
    occurredAt: "2025-03-10T09:00:00Z",
    message: { id: `m${n}`, subject: "Report", folder: "inbox", mailboxId: null },
    ...fields,
  };
}

const page = (data: FileRow[], cursor: string | null = null, hasMore = false): FilesPage => ({
  data,
  page: { cursor, hasMore },
  attachable: true,
});

let accounts: AccountView[];

function mountTab() {
  return renderScreen(
    <>
      <FilesRail accounts={accounts} />
      <FilesPane accounts={accounts} desk="linux" now={() => NOW} />
    </>,
  );
}

beforeEach(() => {
  appStore.reset();
  useFilesView.setState({ ...FILES_VIEW_START });
  accounts = [
    account({ id: "a1", address: "demo@kestrelwing.test" }),
    account({ id: "a2", address: "ops@other.test" }),
  ];
  vi.stubGlobal("URL", Object.assign(URL, { createObjectURL: vi.fn(() => "blob:kw/1"), revokeObjectURL: vi.fn() }));
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("preview kinds", () => {
  it.each([
    // [content type, name, kind, blob type]
    ["text/plain", "page.html", "none", "application/octet-stream"],
    ["application/octet-stream", "README", "none", "application/octet-stream"],
    ["text/plain", "scores.csv", "table", "text/plain"],
    ["application/octet-stream", "clip.mov", "video", "video/mp4"],
    ["Application/PDF; name=x", "x", "pdf", "application/pdf"],
    ["application/download", "voice.m4a", "audio", "audio/mp4"],
    ["text/plain", "feed.xml", "none", "application/octet-stream"],
    ["text/plain", ".csv", "text", "text/plain"],
    ["image/pjpeg", "scan.jpg", "image", "image/jpeg"],
    ["image/svg+xml", "logo.png", "none", "application/octet-stream"],
    ["application/vnd.oasis.opendocument.spreadsheet", "rota.ods", "table", "text/plain"],
    ["text/x-anything", "notes", "text", "text/plain"],
    ["application/zip", "photos.zip", "none", "application/octet-stream"],
  ])("%s named %s previews as %s (%s)", (type, name, kind, blobType) => {
    expect(previewOf(type, name)).toEqual({ kind, blobType });
  });

  it.each([
    ["archive.tar.gz", "GZ"],
    ["budget.xlsx", "XLSX"],
    ["Makefile", "FILE"],
    [".profile", "FILE"],
  ])("the tile of %s reads %s", (name, text) => expect(tileText(name)).toBe(text));
});

describe("the list", () => {
  it.each([
    [page([], "c2", true), "c2"],
    [page([], null, true), undefined],
    [page([], "c2", false), undefined],
  ])("the next cursor of %j is %s", (last, cursor) => expect(nextCursor(last)).toBe(cursor));

  it("loads pages while the rows do not fill the list, and counts them", async () => {
    const engine = installFakeEngine({
      filesList: ({ cursor }: Record<string, unknown>) =>
        cursor === null ? page([row({ filename: "a.pdf" })], "p2", true) : page([row({ filename: "b.pdf" })]),
    });
    mountTab();
    const list = await screen.findByRole("list", { name: "Files" });
    await waitFor(() => expect(within(list).getAllByRole("listitem")).toHaveLength(2));
    expect(engine.callsOf("filesList")).toEqual([
      { accountId: "a1", kind: "all", cursor: null, limit: 50 },
      { accountId: "a1", kind: "all", cursor: "p2", limit: 50 },
    ]);
    expect(screen.getByText("2 files")).toBeTruthy();
    expect(within(list).getAllByRole("listitem")[0].textContent).toContain("From Bo · 2 KB");
  });

  it.each([
    [[row()], false, "1 file"],
    [[row(), row()], true, "2+ files"],
  ])("the header counts %j rows with more %s as %s", async (rows, more, text) => {
    installFakeEngine({ filesList: page(rows as FileRow[], more ? "c" : null, more as boolean) });
    // A list that never reaches its end: the second page stays unasked.
    vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockReturnValue(2000);
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(300);
    mountTab();
    expect(await screen.findByText(text as string)).toBeTruthy();
  });

  it("retries a failed page twice, then shows the message and Retry, which loads it again", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let calls = 0;
    const engine = installFakeEngine({
      filesList: () => {
        calls += 1;
        if (calls <= 3) throw envelope("server_error", "The server had a problem.", "Server");
        return page([row()]);
      },
    });
    mountTab();
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(await screen.findByText("The server had a problem.")).toBeTruthy();
    expect(engine.callsOf("filesList")).toHaveLength(3);
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await waitFor(() => expect(screen.getAllByRole("listitem")).toHaveLength(1));
  });

  it("retries a later page that failed, keeping the rows", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let failing = true;
    installFakeEngine({
      filesList: ({ cursor }: Record<string, unknown>) => {
        if (cursor === null) return page([row({ filename: "first.pdf" })], "p2", true);
        if (failing) throw envelope("server_error", "Try later.", "Server");
        return page([row({ filename: "second.pdf" })]);
      },
    });
    mountTab();
    expect(await screen.findByText("first.pdf")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(await screen.findByText("Try later.")).toBeTruthy();
    expect(screen.getByText("first.pdf")).toBeTruthy();
    failing = false;
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(await screen.findByText("second.pdf")).toBeTruthy();
  });

  it.each([
    [envelope("files_unavailable", "Not here."), "Files isn't available on this server yet."],
    [envelope("session_expired", "Sign in.", "Auth"), "Sign in to this address again to see its files."],
  ])("%j replaces the view with its panel and is not retried", async (error, text) => {
    const engine = installFakeEngine({
      filesList: () => {
        throw error;
      },
    });
    mountTab();
    expect(await screen.findByText(text)).toBeTruthy();
    expect(engine.callsOf("filesList")).toHaveLength(1);
  });

  it("asks nothing for an address that is not active", async () => {
    accounts = [account({ id: "a1", address: "demo@kestrelwing.test", state: "locked" })];
    const engine = installFakeEngine({ filesList: page([]) });
    mountTab();
    expect(await screen.findByText("Sign in to this address again to see its files.")).toBeTruthy();
    expect(engine.callsOf("filesList")).toHaveLength(0);
  });

  it("searches 250 ms after the last key, typing clears the selection, and says when nothing matches", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const engine = installFakeEngine({
      filesList: ({ q }: Record<string, unknown>) => (q ? page([]) : page([row({ filename: "a.pdf" })])),
    });
    mountTab();
    fireEvent.click(await screen.findByText("a.pdf"));
    expect(useFilesView.getState().selectedId).not.toBeNull();
    const field = screen.getByRole("searchbox", { name: "Search file names" });
    fireEvent.change(field, { target: { value: " inv" } });
    expect(useFilesView.getState().selectedId).toBeNull();
    // (The clock also moves with real time: the checks keep a margin for a busy machine.)
    await act(() => vi.advanceTimersByTimeAsync(100));
    fireEvent.change(field, { target: { value: " invoice " } });
    await act(() => vi.advanceTimersByTimeAsync(150));
    expect(engine.callsOf("filesList").filter((c) => "q" in c)).toHaveLength(0);
    await act(() => vi.advanceTimersByTimeAsync(100));
    await waitFor(() =>
      expect(engine.callsOf("filesList").filter((c) => "q" in c)).toEqual([
        { accountId: "a1", kind: "all", q: "invoice", cursor: null, limit: 50 },
      ]),
    );
    expect(await screen.findByText("No matching files")).toBeTruthy();
  });

  it("the rail's kinds and address scope the list and clear the selection and flash", async () => {
    const engine = installFakeEngine({ filesList: page([row()]) });
    mountTab();
    await screen.findAllByRole("listitem");
    useFilesView.getState().set({ selectedId: "x", flash: "Saved." });
    fireEvent.click(screen.getByRole("button", { name: "Spreadsheets" }));
    expect(useFilesView.getState()).toMatchObject({ kind: "spreadsheet", selectedId: null, flash: null });
    await waitFor(() => expect(engine.callsOf("filesList").at(-1)).toMatchObject({ kind: "spreadsheet" }));
    expect(screen.getByRole("heading", { name: "Spreadsheets" })).toBeTruthy();
    useFilesView.getState().set({ selectedId: "x" });
    fireEvent.change(screen.getByRole("combobox", { name: "Address" }), { target: { value: "a2" } });
    expect(useAppStore.getState().accountId).toBe("a2");
    expect(useFilesView.getState().selectedId).toBeNull();
    await waitFor(() => expect(engine.callsOf("filesList").at(-1)).toMatchObject({ accountId: "a2" }));
  });
});

// ---- the detail ------------------------------------------------------------------------------------

const FLAGGED = {
  flagged: true,
  finding: "double_extension" as const,
  label: { key: "fileSafety.label.windows_program", args: {}, phrases: {} },
  sentences: [{ key: "fileSafety.double.looks", args: {}, phrases: {} }],
  note: null,
};

async function pick(file: FileRow, engine?: FakeEngine, commands: Record<string, unknown> = {}) {
  const fake = engine ?? installFakeEngine({ filesList: page([file]) }, { commands: commands as never });
  mountTab();
  fireEvent.click(await screen.findByText(file.filename));
  return { engine: fake, detail: await screen.findByRole("article", { name: file.filename }) };
}

describe("the detail's actions", () => {
  it.each([
    ["true", () => true, "Saved report.zip."],
    ["false", () => false, null],
    [
      "a failure",
      () => {
        throw envelope("io", "Disk full");
      },
      "report.zip could not be saved: Disk full",
    ],
  ])("Save answering %s flashes %s", async (_what, answer, text) => {
    const file = row({ filename: "report.zip", contentType: "application/zip", kind: "other" });
    const { engine, detail } = await pick(file, undefined, { save_file: answer });
    fireEvent.click(within(detail).getByRole("button", { name: "Save" }));
    await waitFor(() =>
      expect(engine.commandCalls("save_file")).toEqual([{ accountId: "a1", partId: file.id, filename: "report.zip" }]),
    );
    await waitFor(() =>
      expect(within(detail).getByRole("button", { name: "Save" }).hasAttribute("disabled")).toBe(false),
    );
    expect(useFilesView.getState().flash).toBe(text === null ? null : text.startsWith("Saved") ? text : `!${text}`);
    // An unopenable file is shown in its folder instead.
    expect(within(detail).getByRole("button", { name: "Show in folder" })).toBeTruthy();
  });

  it("asks before a flagged file leaves the app, Cancel first, and keeps the buttons off while one runs", async () => {
    let release!: () => void;
    const file = row({
      filename: "invoice.pdf.exe",
      contentType: "application/octet-stream",
      kind: "other",
      file: FLAGGED,
    });
    const { engine, detail } = await pick(file, undefined, {
      save_file: () => new Promise((r) => (release = () => r(true))),
    });
    expect(within(detail).getByRole("note").textContent).toContain("Windows program. ");
    expect(within(detail).getByText("No preview for this kind of file. Save it to open it.")).toBeTruthy();
    fireEvent.click(within(detail).getByRole("button", { name: "Save" }));
    const ask = await screen.findByRole("dialog", { name: "Save this file?" });
    expect((ask as HTMLElement).style.width).toBe("572px");
    await waitFor(() => expect(document.activeElement?.textContent).toBe("Cancel"));
    expect(engine.commandCalls("save_file")).toHaveLength(0);
    fireEvent.click(within(ask).getByRole("button", { name: "Save anyway" }));
    await waitFor(() => expect(engine.commandCalls("save_file")).toHaveLength(1));
    expect(
      within(detail)
        .getAllByRole("button")
        .filter((b) => b.hasAttribute("disabled"))
        .map((b) => b.textContent),
    ).toEqual(["Open message", "Show in folder", "Save"]);
    await act(async () => release());
    expect(useFilesView.getState().flash).toBe("Saved invoice.pdf.exe.");
  });

  it.each([
    ["inbox", "inbox"],
    ["sent", "sent"],
    ["all", "inbox"],
    ["label:work", "inbox"],
  ])("Open message of a message in %s shows the mail tab's %s in one step", async (folder, shown) => {
    const file = row({ filename: "a.pdf", message: { id: "m-77", subject: "Q1", folder, mailboxId: null } });
    const engine = installFakeEngine({ filesList: page([file]), openMessage: {} });
    useAppStore.setState({ tab: "files", flash: "old", checked: ["x"], mode: "compose", draftId: "d" });
    const { detail } = await pick(file, engine);
    const seen: unknown[] = [];
    const stop = useAppStore.subscribe((s) => seen.push(s));
    fireEvent.click(within(detail).getByRole("button", { name: "Open message" }));
    await waitFor(() => expect(useAppStore.getState().tab).toBe("mail"));
    stop();
    expect(seen).toHaveLength(1);
    expect(engine.callsOf("openMessage")).toEqual([{ id: "m-77" }]);
    expect(useAppStore.getState()).toMatchObject({
      accountId: "a1",
      folder: shown,
      filter: "all",
      label: null,
      sandboxId: null,
      query: "",
      selectedId: "m-77",
      mode: "read",
      draftId: null,
      flash: null,
      checked: [],
    });
  });

  it("Open message of a message not on this device names its folder", async () => {
    const file = row({ filename: "a.pdf", message: { id: "m-9", subject: "", folder: "archive", mailboxId: null } });
    const engine = installFakeEngine({
      filesList: page([file]),
      openMessage: () => {
        throw envelope("not_found", "No such message.");
      },
    });
    const { detail } = await pick(file, engine);
    expect(within(detail).getByText("—")).toBeTruthy();
    fireEvent.click(within(detail).getByRole("button", { name: "Open message" }));
    await waitFor(() =>
      expect(useFilesView.getState().flash).toBe(
        "!That message isn't on this device yet — open Archive and scroll back to it.",
      ),
    );
    expect(useAppStore.getState().tab).toBe("mail");
  });
});

// ---- previews --------------------------------------------------------------------------------------

/** The shell's bytes: a token per part, fetched once from the page's origin. */
function serveBytes(bytes: Record<string, Uint8Array>) {
  vi.stubGlobal("fetch", async (url: URL) => {
    const token = decodeURIComponent(String(url).split("/__bytes/")[1] ?? "");
    return new Response(bytes[token] as BlobPart);
  });
  return { file_bytes: (args: Record<string, unknown>) => ({ bytesToken: String(args.partId) }) };
}

describe("previews", () => {
  it("fetches a file of 67108864 bytes and never one byte more", async () => {
    const big = row({ filename: "big.png", contentType: "image/png", kind: "image", sizeBytes: 67108865 });
    const fits = row({ filename: "fits.png", contentType: "image/png", kind: "image", sizeBytes: 67108864 });
    const engine = installFakeEngine(
      { filesList: page([big, fits]) },
      { commands: serveBytes({ [fits.id]: new Uint8Array([1, 2]) }) },
    );
    mountTab();
    fireEvent.click(await screen.findByText("big.png"));
    expect(await screen.findByText("This file is too large to preview here. Save it to open it.")).toBeTruthy();
    fireEvent.click(screen.getByText("fits.png"));
    const img = await screen.findByRole("img", { name: "fits.png" });
    expect(img.getAttribute("src")).toBe("blob:kw/1");
    expect(engine.commandCalls("file_bytes").map((c) => c.partId)).toEqual([fits.id]);
    const blob = vi.mocked(URL.createObjectURL).mock.calls[0][0] as Blob;
    expect(blob.type).toBe("image/png");
    // The object URL goes with its preview.
    expect(URL.revokeObjectURL).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText("big.png"));
    await waitFor(() => expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:kw/1"));
    // The bytes come from the cache the second time; a media error shows its text.
    fireEvent.click(screen.getByText("fits.png"));
    fireEvent.error(await screen.findByRole("img", { name: "fits.png" }));
    expect(await screen.findByText("This file couldn't be played here. Save it to open it.")).toBeTruthy();
    expect(engine.commandCalls("file_bytes")).toHaveLength(1);
  });

  it("keeps fetched bytes fresh for five minutes and drops them a minute after the last preview", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const a = row({ filename: "a.txt", contentType: "text/plain", kind: "text" });
    const b = row({ filename: "b.zip", contentType: "application/zip", kind: "other" });
    const { queryClient } = (() => {
      installFakeEngine(
        { filesList: page([a, b]) },
        { commands: serveBytes({ [a.id]: new TextEncoder().encode("hello") }) },
      );
      return mountTab();
    })();
    fireEvent.click(await screen.findByText("a.txt"));
    expect(await screen.findByText("hello")).toBeTruthy();
    const key = ["file-bytes", "a1", a.id];
    expect(queryClient.getQueryState(key)?.isInvalidated).toBe(false);
    const query = queryClient.getQueryCache().find({ queryKey: key });
    expect(query?.isStale()).toBe(false);
    fireEvent.click(screen.getByText("b.zip"));
    await act(() => vi.advanceTimersByTimeAsync(59000));
    expect(queryClient.getQueryData(key)).toBeDefined();
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(queryClient.getQueryData(key)).toBeUndefined();
  });

  it("decodes the first MiB as UTF-8 without the byte-order mark, bad bytes replaced", () => {
    const bom = new Uint8Array([0xef, 0xbb, 0xbf, 0x68, 0xff, 0x69]);
    expect(previewText(bom)).toEqual({ text: "h\uFFFDi", truncated: false });
    const long = new Uint8Array(1048577).fill(0x61);
    const cut = previewText(long);
    expect([cut.text.length, cut.truncated]).toEqual([1048576, true]);
  });

  it("says a long text is cut, naming 1 MB", async () => {
    const log = row({ filename: "app.log", contentType: "text/plain", kind: "text", sizeBytes: 2000000 });
    installFakeEngine(
      { filesList: page([log]) },
      { commands: serveBytes({ [log.id]: new Uint8Array(2000000).fill(0x41) }) },
    );
    mountTab();
    fireEvent.click(await screen.findByText("app.log"));
    // Decoding and laying out a megabyte of text takes jsdom well over a second on a busy machine.
    expect(
      await screen.findByText("Showing the first 1 MB. Save the file to read all of it.", undefined, {
        timeout: 15000,
      }),
    ).toBeTruthy();
  });

  it("pads every row of a sheet to the longest", () => {
    expect(gridOf([["a"], ["b", "c", "d"], []])).toEqual([
      ["a", "", ""],
      ["b", "c", "d"],
      ["", "", ""],
    ]);
  });

  it("shows sheets by name or position, their notes, and the first row as the head", () => {
    const table: TablePreview = {
      sheets: [
        { name: "Stock", rows: [["Item", "Count"], ["Jam"]], truncated: true },
        { name: "", rows: [["x"]], truncated: false },
      ],
      moreSheets: true,
    };
    renderScreen(<Sheets table={table} />);
    const tabs = screen.getAllByRole("tab");
    expect(tabs.map((t) => t.textContent)).toEqual(["Stock", "2"]);
    expect(screen.getByText("Showing the first 1000 rows and 50 columns.")).toBeTruthy();
    expect(screen.getByText("Only the first 10 sheets are shown.")).toBeTruthy();
    expect(screen.getAllByRole("columnheader").map((c) => c.textContent)).toEqual(["Item", "Count"]);
    expect(screen.getAllByRole("cell").map((c) => c.textContent)).toEqual(["Jam", ""]);
    fireEvent.click(tabs[1]);
    expect(screen.queryByText("Showing the first 1000 rows and 50 columns.")).toBeNull();
  });

  it("keeps a chosen sheet beyond the ones now present on the last of them", () => {
    const sheet = (name: string) => ({ name, rows: [["Head"], [`${name} row`]], truncated: false });
    const { rerender } = renderScreen(
      <Sheets table={{ sheets: [sheet("A"), sheet("B"), sheet("C")], moreSheets: false }} />,
    );
    fireEvent.click(screen.getByRole("tab", { name: "C" }));
    rerender(<Sheets table={{ sheets: [sheet("A"), sheet("B")], moreSheets: false }} />);
    expect(screen.getByRole("tab", { name: "B" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getAllByRole("cell").map((c) => c.textContent)).toEqual(["B row"]);
  });

  it("asks the engine for a table once and shows its failure", async () => {
    const csv = row({ filename: "takings.csv", contentType: "text/csv", kind: "spreadsheet" });
    const engine = installFakeEngine({
      filesList: page([csv]),
      filesTable: () => {
        throw envelope("bad_table", "This table could not be read.");
      },
    });
    mountTab();
    fireEvent.click(await screen.findByText("takings.csv"));
    expect(await screen.findByText("This table could not be read.")).toBeTruthy();
    expect(engine.callsOf("filesTable")).toEqual([{ accountId: "a1", partId: csv.id, filename: "takings.csv" }]);
  });
});

describe("the PDF's pages", () => {
  it.each([
    // [page, preview width, device ratio, ratio, css, pixels]
    [{ width: 2000, height: 2000 }, 908, 3, 3, [860, 860], [2580, 2580]],
    [{ width: 800, height: 5000 }, 848, 2, Math.SQRT2, [800, 5000], [1131, 7071]],
    [{ width: 612, height: 792 }, 100, undefined, 1, [240, 310], [240, 310]],
    [{ width: 612, height: 792 }, 5000, 0, 1, [860, 1112], [860, 1112]],
  ])("a page of %j in a %d px preview at ratio %s draws at ratio %d", (size, preview, dpr, ratio, css, pixels) => {
    const s = pageSize(size, pageWidth(preview), dpr);
    expect(s.ratio).toBeCloseTo(ratio, 5);
    expect([s.cssWidth, s.cssHeight]).toEqual(css);
    expect([s.pixelWidth, s.pixelHeight]).toEqual(pixels);
    expect(s.pixelWidth * s.pixelHeight).toBeLessThanOrEqual(8_000_000);
  });

  it("draws the first two pages at once without visibility observation, and closes the document when it goes", async () => {
    Object.assign(pdf, { rendered: [], closed: 0, fail: false });
    const view = renderScreen(<PdfPreview bytes={new Uint8Array([1])} />);
    await waitFor(() => expect(pdf.rendered).toEqual([1, 2]));
    const canvases = [...document.querySelectorAll<HTMLCanvasElement>(".kw-files-pdf canvas")];
    expect(canvases.map((c) => [c.width, c.height, c.style.width])).toEqual([
      [240, 310, "240px"],
      [240, 310, "240px"],
      [0, 0, ""],
    ]);
    expect(screen.getByText("Page 3 of 3")).toBeTruthy();
    view.rerender(<></>);
    await waitFor(() => expect(pdf.closed).toBe(1));
  });

  it("shows the failure text when the document does not open", async () => {
    Object.assign(pdf, { rendered: [], closed: 0, fail: true });
    renderScreen(<PdfPreview bytes={new Uint8Array([1])} />);
    expect(await screen.findByText("This PDF couldn't be shown. Save it to open it.")).toBeTruthy();
  });

  it("keeps a tiny page at one pixel at least", () => {
    expect(pageSize({ width: 100000, height: 0.001 }, 240, 1)).toMatchObject({ pixelWidth: 240, pixelHeight: 1 });
  });

  it("draws one page at a time in visit order, skips pages gone before their turn and releases those that leave", async () => {
    const log: string[] = [];
    const gates: (() => void)[] = [];
    const queue = new DrawQueue(
      (p) => {
        log.push(`draw ${p}`);
        return new Promise<void>((r) => gates.push(r));
      },
      (p) => log.push(`release ${p}`),
    );
    queue.near(3);
    queue.near(1);
    queue.near(2);
    queue.away(1);
    expect(log).toEqual(["draw 3"]);
    await act(async () => gates.shift()?.());
    expect(log).toEqual(["draw 3", "draw 2"]);
    queue.away(3);
    await act(async () => gates.shift()?.());
    expect(log).toEqual(["draw 3", "draw 2", "release 3"]);
    queue.near(3);
    expect(log.at(-1)).toBe("draw 3");
  });
});

// ---- the attach dialog -----------------------------------------------------------------------------

describe("attaching from Files", () => {
  it.each([
    [[], "No files selected"],
    [[row({ sizeBytes: 1024 })], "1 file selected · 1 KB"],
    [[row({ sizeBytes: 1048576 }), row({ sizeBytes: 1048576 })], "2 files selected · 2.0 MB"],
  ])("the footer of %j reads %s", (chosen, text) => expect(footerText(chosen as FileRow[])).toBe(text));

  it.each([
    ["ArrowDown", 1, 3, 2],
    ["ArrowDown", 2, 3, 2],
    ["ArrowUp", 0, 3, 0],
    ["Home", 2, 3, 0],
    ["End", 0, 3, 2],
    ["a", 0, 3, null],
  ])("%s from row %d of %d moves to %s", (key, i, count, to) => expect(movedTo(key, i, count)).toBe(to));

  it("the tab stop is the last chosen row still listed, else the first", () => {
    const rows = [row(), row(), row()];
    expect(tabStop(rows, [rows[2], rows[1]])).toBe(1);
    expect(tabStop(rows, [row()])).toBe(0);
  });

  function mountDialog(onAttach: (rows: FileRow[]) => Promise<void>, attached = new Set<string>()) {
    const onClose = vi.fn();
    const view = renderScreen(
      <AttachFromFiles open accountId="a1" attached={attached} onAttach={onAttach} onClose={onClose} now={() => NOW} />,
    );
    return {
      ...view,
      onClose,
      reopen: (open: boolean) =>
        view.rerender(
          <AttachFromFiles
            open={open}
            accountId="a1"
            attached={attached}
            onAttach={onAttach}
            onClose={onClose}
            now={() => NOW}
          />,
        ),
    };
  }

  it("chooses rows, refuses attached ones, attaches with Ctrl + Enter and starts afresh on each opening", async () => {
    const rows = [
      row({ filename: "one.pdf", sizeBytes: 1024 }),
      row({ filename: "two.pdf", sizeBytes: 1024 }),
      row({ filename: "held.pdf" }),
    ];
    installFakeEngine({ filesList: page(rows) });
    const onAttach = vi.fn(async () => {});
    const { onClose, reopen } = mountDialog(onAttach, new Set([rows[2].id]));
    const dialog = await screen.findByRole("dialog", { name: "Attach from Files" });
    expect(dialog.style.width).toBe(`${Math.round(460 * 1.3)}px`);
    const options = await within(await within(dialog).findByRole("listbox")).findAllByRole("option");
    fireEvent.click(options[2]);
    expect(within(dialog).getByText("held.pdf is already attached to this message.")).toBeTruthy();
    expect(options[2].textContent).toContain("already attached");
    fireEvent.click(options[0]);
    expect(within(dialog).queryByText("held.pdf is already attached to this message.")).toBeNull();
    fireEvent.keyDown(options[0], { key: "ArrowDown" });
    expect(document.activeElement).toBe(options[1]);
    fireEvent.keyDown(options[1], { key: " " });
    expect(within(dialog).getByText("2 files selected · 2 KB")).toBeTruthy();
    expect(options[1].getAttribute("tabindex")).toBe("0");
    fireEvent.keyDown(options[1], { key: "Enter", ctrlKey: true });
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(onAttach).toHaveBeenCalledWith([rows[0], rows[1]]);
    reopen(false);
    reopen(true);
    const again = await screen.findByRole("dialog", { name: "Attach from Files" });
    expect(within(again).getByText("No files selected")).toBeTruthy();
    expect(within(again).getByRole("button", { name: "Attach" }).hasAttribute("disabled")).toBe(true);
  });

  it("attaches with Cmd + Enter as well, from anywhere in the dialog", async () => {
    const one = row({ filename: "one.pdf" });
    installFakeEngine({ filesList: page([one]) });
    const onAttach = vi.fn(async () => {});
    const { onClose } = mountDialog(onAttach);
    fireEvent.click(await within(await screen.findByRole("listbox")).findByRole("option"));
    fireEvent.keyDown(screen.getByRole("searchbox", { name: "Search file names" }), { key: "Enter", metaKey: true });
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(onAttach).toHaveBeenCalledWith([one]);
  });

  it("says Attaching… while it runs and keeps a failure in the dialog", async () => {
    installFakeEngine({ filesList: page([row({ filename: "one.pdf" })]) });
    let fail!: (e: unknown) => void;
    const { onClose } = mountDialog(() => new Promise((_, reject) => (fail = reject)));
    fireEvent.click(await within(await screen.findByRole("listbox")).findByRole("option"));
    fireEvent.click(screen.getByRole("button", { name: "Attach" }));
    expect(screen.getByRole("button", { name: "Attaching…" }).hasAttribute("disabled")).toBe(true);
    await act(async () => fail(envelope("gone", "That file is gone.")));
    expect(screen.getByRole("alert").textContent).toBe("That file is gone.");
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "Attach" }).hasAttribute("disabled")).toBe(false);
  });

  it("asks for more when the keys reach one of the last three rows", async () => {
    const first = Array.from({ length: 5 }, () => row());
    vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockReturnValue(2000);
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(300);
    const engine = installFakeEngine({
      filesList: ({ cursor }: Record<string, unknown>) => (cursor === null ? page(first, "p2", true) : page([row()])),
    });
    mountDialog(async () => {});
    const options = await within(await screen.findByRole("listbox")).findAllByRole("option");
    fireEvent.keyDown(options[0], { key: "ArrowDown" });
    expect(engine.callsOf("filesList")).toHaveLength(1);
    fireEvent.keyDown(options[1], { key: "End" });
    await waitFor(() => expect(engine.callsOf("filesList")).toHaveLength(2));
  });

  it("knows a draft's files by their source id and by a file: state", () => {
    expect([
      ...attachedFileIds([{ state: "ready", sourceFileId: "f1" }, { state: "file:f2" }, { state: "uploading" }]),
    ]).toEqual(["f1", "f2"]);
  });
});
