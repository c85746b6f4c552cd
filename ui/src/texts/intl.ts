// Date and number formatters, made once per locale and options (the time zone is one of the
// options) and kept: building one costs far more than formatting with it, and a list renders
// hundreds of dates. The system's own zone and locale are read when a formatter is made.

const LIMIT = 64; // distinct option sets a page uses are few; a runaway caller cannot grow this

function cached<F>(cache: Map<string, F>, locale: string | undefined, options: object, make: () => F): F {
  const key = `${locale ?? ""}|${JSON.stringify(options)}`;
  let made = cache.get(key);
  if (made === undefined) {
    if (cache.size >= LIMIT) cache.clear();
    made = make();
    cache.set(key, made);
  }
  return made;
}

const dates = new Map<string, Intl.DateTimeFormat>();
const numbers = new Map<string, Intl.NumberFormat>();

export function dateFormat(locale: string | undefined, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  return cached(dates, locale, options, () => new Intl.DateTimeFormat(locale, options));
}

export function numberFormat(locale: string | undefined, options: Intl.NumberFormatOptions = {}): Intl.NumberFormat {
  return cached(numbers, locale, options, () => new Intl.NumberFormat(locale, options));
}

/** Forgets every formatter made so far (after a change of the system's zone or locale). */
export function clearFormatters(): void {
  dates.clear();
  numbers.clear();
}
