// How the PDF preview sizes and schedules its pages: the CSS and pixel size of a drawn page under
// the canvas budget, and the draw queue that draws pages near the view one at a time in the order
// they came near, skips those that left before their turn and releases those that leave.

/** Pages laid out at most. */
export const PDF_MAX_PAGES = 100;
/** Pages within this distance (px) of the visible area are drawn. */
export const PDF_BAND_PX = 600;
/** Device pixels one canvas may hold. */
export const PDF_MAX_PIXELS = 8_000_000;
export const PDF_MIN_WIDTH = 240;
export const PDF_MAX_WIDTH = 860;

/** The CSS width pages are drawn at: the preview's width less its margins, within [240, 860]. */
export const pageWidth = (previewWidth: number) => Math.min(PDF_MAX_WIDTH, Math.max(PDF_MIN_WIDTH, previewWidth - 48));

export interface PageSize {
  /** The scale from the page's size at scale 1 to CSS pixels. */
  scale: number;
  ratio: number;
  cssWidth: number;
  cssHeight: number;
  pixelWidth: number;
  pixelHeight: number;
}

/** The size of a page (width × height at scale 1) drawn at CSS width w on a device pixel ratio r. */
export function pageSize(
  page: { width: number; height: number },
  w: number,
  devicePixelRatio: number | undefined,
): PageSize {
  const scale = w / page.width;
  const h = page.height * scale;
  const r = devicePixelRatio !== undefined && devicePixelRatio > 0 ? devicePixelRatio : 1;
  const ratio = Math.min(r, Math.sqrt(PDF_MAX_PIXELS / Math.max(1, w * h)));
  return {
    scale,
    ratio,
    cssWidth: Math.floor(w),
    cssHeight: Math.floor(h),
    // The scaled viewport's size, w × ratio by h × ratio, without the rounding of going through the scale.
    pixelWidth: Math.max(1, Math.floor(w * ratio)),
    pixelHeight: Math.max(1, Math.floor(h * ratio)),
  };
}

/**
 * The pages to draw. `near` and `away` come from the visibility watch; `draw` draws one page and
 * `release` gives its canvas up. Draws run one at a time, in the order pages came near; a page that
 * went away before its turn is skipped.
 */
export class DrawQueue {
  private readonly waiting: number[] = [];
  private readonly inBand = new Set<number>();
  private readonly drawn = new Set<number>();
  private running = false;
  private stopped = false;

  constructor(
    private readonly draw: (page: number) => Promise<void>,
    private readonly release: (page: number) => void,
  ) {}

  near(page: number): void {
    if (this.stopped) return;
    this.inBand.add(page);
    if (!this.drawn.has(page) && !this.waiting.includes(page)) this.waiting.push(page);
    void this.pump();
  }

  away(page: number): void {
    this.inBand.delete(page);
    if (this.drawn.delete(page)) this.release(page);
  }

  stop(): void {
    this.stopped = true;
    this.waiting.length = 0;
  }

  private async pump(): Promise<void> {
    if (this.running) return;
    this.running = true;
    try {
      for (let page = this.waiting.shift(); page !== undefined && !this.stopped; page = this.waiting.shift()) {
        if (!this.inBand.has(page)) continue;
        await this.draw(page);
        if (this.stopped) return;
        // A page that left while it was drawn gives its canvas up at once.
        if (this.inBand.has(page)) this.drawn.add(page);
        else this.release(page);
      }
    } finally {
      this.running = false;
    }
  }
}
