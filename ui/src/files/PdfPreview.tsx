// A PDF's pages on canvases: one placeholder per page for the first 100, drawn when they come
// within 600 px of the visible part of the scrolling area and released when they leave it.
import { useEffect, useRef, useState } from "react";
import { DrawQueue, PDF_BAND_PX, PDF_MAX_PAGES, pageSize, pageWidth } from "./pdfLayout";
import type { PdfDocument } from "./pdfRenderer";
import { t } from "./texts";

/** The renderer module, loaded with its library on the first PDF. */
const loadRenderer = () => import("./pdfRenderer");

function scrollArea(el: HTMLElement | null): HTMLElement | null {
  return el?.closest<HTMLElement>(".kw-files-preview") ?? null;
}

export default function PdfPreview({ bytes }: { bytes: Uint8Array }) {
  const [doc, setDoc] = useState<PdfDocument | null>(null);
  const [failed, setFailed] = useState(false);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let gone = false;
    let opened: PdfDocument | null = null;
    loadRenderer()
      .then((m) => m.openPdf(bytes))
      .then((d) => {
        opened = d;
        if (gone) void d.close();
        else setDoc(d);
      })
      .catch(() => !gone && setFailed(true));
    return () => {
      gone = true;
      if (opened) void opened.close();
    };
  }, [bytes]);

  useEffect(() => {
    const root = box.current;
    if (!doc || !root) return;
    const canvas = (page: number) => root.querySelector<HTMLCanvasElement>(`canvas[data-page="${page}"]`);
    const queue = new DrawQueue(
      async (page) => {
        const c = canvas(page);
        if (!c) return;
        try {
          const size = await doc.size(page);
          const area = scrollArea(root) ?? root;
          const s = pageSize(size, pageWidth(area.clientWidth), window.devicePixelRatio);
          c.width = s.pixelWidth;
          c.height = s.pixelHeight;
          c.style.width = `${s.cssWidth}px`;
          c.style.height = `${s.cssHeight}px`;
          await doc.render(page, c, s.scale * s.ratio);
        } catch {
          queue.stop();
          setFailed(true);
        }
      },
      (page) => {
        const c = canvas(page);
        if (!c) return;
        c.width = 0;
        c.height = 0;
        c.style.removeProperty("width");
        c.style.removeProperty("height");
      },
    );
    if (typeof IntersectionObserver === "undefined") {
      queue.near(1);
      if (doc.pages > 1) queue.near(2);
      return () => queue.stop();
    }
    const observer = new IntersectionObserver(
      (entries) => {
        for (const e of entries) {
          const page = Number((e.target as HTMLElement).dataset.page);
          if (e.isIntersecting) queue.near(page);
          else queue.away(page);
        }
      },
      { root: scrollArea(root), rootMargin: `${PDF_BAND_PX}px 0px` },
    );
    for (const c of root.querySelectorAll("canvas[data-page]")) observer.observe(c);
    return () => {
      observer.disconnect();
      queue.stop();
    };
  }, [doc]);

  if (failed)
    return (
      <p className="kw-files-preview-note" role="alert">
        {t("files.pdf.failed")}
      </p>
    );
  if (!doc) return null;
  const shown = Math.min(PDF_MAX_PAGES, doc.pages);
  return (
    <div ref={box} className="kw-files-pdf">
      {Array.from({ length: shown }, (_, i) => (
        <figure key={i} className="kw-files-pdf-page">
          <canvas data-page={i + 1} width={0} height={0} className="kw-files-pdf-canvas" />
          <figcaption>{t("files.pdf.page", { page: i + 1, pages: doc.pages })}</figcaption>
        </figure>
      ))}
    </div>
  );
}
