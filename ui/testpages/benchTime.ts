// Timing of the bench pages: the median of several runs, each measured on its own.

export const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

/** The median time of `once` over `runs` runs; `before` runs ahead of each, outside the timing. */
export function time(runs: number, once: () => void, before: () => void = () => {}): number {
  const took: number[] = [];
  for (let i = 0; i < runs; i++) {
    before();
    const t0 = performance.now();
    once();
    took.push(performance.now() - t0);
  }
  return median(took);
}
