// The PDF renderer: the PDF library with its worker as one of the page's own assets, loaded the
// first time a PDF is shown. A document opens from a copy of the bytes with nothing fetched,
// streamed or run. The page policy allows no WebAssembly: JPEG 2000 and JBIG2 images are decoded
// by the library's plain JavaScript decoders, which its worker loads by their fixed names from
// /pdfjs/ (laid out by fonts.ts); an image no decoder can read is left out of a drawn page rather
// than failing it.
import { getDocument, GlobalWorkerOptions, type PDFDocumentProxy } from "pdfjs-dist";
import workerUrl from "pdfjs-dist/build/pdf.worker.min.mjs?url";

GlobalWorkerOptions.workerSrc = workerUrl;

export interface PdfPageSize {
  width: number;
  height: number;
}

export interface PdfDocument {
  pages: number;
  /** The page's size at scale 1 (1-based page number). */
  size(page: number): Promise<PdfPageSize>;
  /** Draws the page into the canvas's 2D context at the scale; the page's resources go afterwards. */
  render(page: number, canvas: HTMLCanvasElement, scale: number): Promise<void>;
  close(): Promise<void>;
}

export async function openPdf(bytes: Uint8Array): Promise<PdfDocument> {
  const task = getDocument({
    // The library takes its buffer over to the worker: the cached bytes stay whole.
    data: bytes.slice(),
    enableXfa: false,
    disableAutoFetch: true,
    disableStream: true,
    disableRange: true,
    useWasm: false,
    // The decoders' folder, ending in "/" as the library asks, made absolute for the worker.
    wasmUrl: new URL("/pdfjs/", window.location.href).href,
    isEvalSupported: false,
  } as Parameters<typeof getDocument>[0]);
  let doc: PDFDocumentProxy;
  try {
    doc = await task.promise;
  } catch (e) {
    void task.destroy();
    throw e;
  }
  return {
    pages: doc.numPages,
    async size(n) {
      const page = await doc.getPage(n);
      const viewport = page.getViewport({ scale: 1 });
      return { width: viewport.width, height: viewport.height };
    },
    async render(n, canvas, scale) {
      const page = await doc.getPage(n);
      try {
        const viewport = page.getViewport({ scale });
        const context = canvas.getContext("2d");
        if (!context) throw new Error("no 2D context");
        await page.render({ canvas, canvasContext: context, viewport }).promise;
      } finally {
        page.cleanup();
      }
    },
    close: () => task.destroy(),
  };
}
