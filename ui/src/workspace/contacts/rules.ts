// The contacts screens' rules and texts that hold no state: colours, initials, dates, the e-mail
// and audience-name rules, the link sentences, counts with their singulars, the example CSV and the
// file name an export is saved under.

export const AUDIENCE_COLORS = ["#1795cf", "#6d4ff0", "#12924a", "#c2690a", "#d4342a", "#0891b2"] as const;
export const PAGE_SIZE = 25;
export const ROLE_MAX = 120;
export const PHONE_MAX = 40;
export const AUDIENCE_NAME_MAX = 100;
/** A field takes this many characters beyond its limit, so that the limit's message can show. */
export const FIELD_SLACK = 20;
export const COMPANY_COLUMN_MIN = 560;
export const LINKED_BY_COLUMN_MIN = 880;
/** The window's width less the rails beside the content. */
export const CONTENT_INSET = 302;
export const SEARCH_SETTLE_MS = 200;
export const STATUS_MS = 6000;
export const ACCEPTED_FILES = ".csv,.vcf,.vcard,.txt,text/csv,text/vcard,text/x-vcard";
export const DEFAULT_AUDIENCE_NAME = "All subscribers";

/** A new audience's colour: the next of the six, by how many audiences there are. */
export const audienceColor = (count: number) => AUDIENCE_COLORS[((count % 6) + 6) % 6];

/** A row's avatar colour: its place in the whole list (page offset plus row), modulo six. */
export const avatarColor = (offset: number, row: number) => AUDIENCE_COLORS[(offset + row) % 6];

/** The first letters of the first two words, else the first two characters, in upper case. */
export function avatarInitials(name: string | null | undefined): string {
  const words = (name ?? "").trim().split(/\s+/).filter(Boolean);
  if (words.length >= 2) return (Array.from(words[0])[0] + Array.from(words[1])[0]).toUpperCase();
  return Array.from(words[0] ?? "")
    .slice(0, 2)
    .join("")
    .toUpperCase();
}

const SHORT_MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/** "Mar 03"; with the year ("Mar 03, 2025") when it is not this year; "" when unreadable. */
export function addedDate(at: string | null | undefined, now: Date = new Date()): string {
  if (!at) return "";
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return "";
  const day = `${SHORT_MONTHS[d.getMonth()]} ${String(d.getDate()).padStart(2, "0")}`;
  return d.getFullYear() === now.getFullYear() ? day : `${day}, ${d.getFullYear()}`;
}

const US = new Intl.NumberFormat("en-US");
export const usNumber = (n: number) => US.format(n);

/** "{n} {one}" or "{n} {many}" with the number in US English. */
export const counted = (n: number, one: string, many: string) => `${usNumber(n)} ${n === 1 ? one : many}`;

/** Collapses runs of whitespace and trims. */
export const collapse = (text: string) => text.replace(/\s+/g, " ").trim();

const ADDRESS_PART = /^[^\s@,;:<>"]+$/;

/** A local part, one at sign and a domain ending in a dot and two letters, none of them holding whitespace or @ , ; : < > ". */
export function isEmailAddress(text: string): boolean {
  const t = text.trim();
  const at = t.indexOf("@");
  if (at <= 0 || at !== t.lastIndexOf("@")) return false;
  const local = t.slice(0, at);
  const domain = t.slice(at + 1);
  return (
    ADDRESS_PART.test(local) && ADDRESS_PART.test(domain) && /\.[A-Za-z]{2,}$/.test(domain) && !domain.startsWith(".")
  );
}

/** The audience-name rule: null when the trimmed name may be used, else why not. */
export function audienceNameError(name: string): string | null {
  const t = name.trim();
  if (t === "") return "Give the audience a name";
  if (t.length > AUDIENCE_NAME_MAX) return "Keep the name to 100 characters";
  if (t.includes("|")) return 'A name cannot contain "|"';
  return null;
}

export type CompanyLink = "domain" | "manual" | "removed" | "personal" | "nomatch";

/** The e-mail's domain in lower case ("" without one). */
export const emailDomain = (email: string) => {
  const at = email.lastIndexOf("@");
  return at < 0 ? "" : email.slice(at + 1).toLowerCase();
};

/** How the drawer tells the way a contact is linked to (or kept from) a company. */
export function linkSentence(
  link: CompanyLink | string,
  email: string,
  companyDomain: string | null | undefined,
): string {
  const g = emailDomain(email);
  switch (link) {
    case "domain": {
      const domain = companyDomain ?? "";
      return domain === "" || domain.toLowerCase() === g
        ? `Linked automatically: the email domain matches ${domain || g}.`
        : `Linked automatically by the email domain ${g}, the same main domain as ${domain}.`;
    }
    case "manual":
      return "Linked by hand.";
    case "removed":
      return "Unlinked by hand. The email-domain match is ignored for this contact.";
    case "personal":
      return `Not linked: ${g} is a personal email domain, so it can’t be matched automatically.`;
    default:
      return `Not linked: no company uses ${g} yet.`;
  }
}

/** The header's count line. */
export function countLine(total: number | null, audiences: number | null): string {
  if (total === null || audiences === null) return "Loading your audiences…";
  return `${counted(total, "contact", "contacts")} across ${counted(audiences, "audience", "audiences")}`;
}

/** The footer's "Showing…" line. */
export function showingLine(page: number, shown: number, total: number, audience: string | null): string {
  const from = total === 0 ? 0 : (page - 1) * PAGE_SIZE + 1;
  const to = total === 0 ? 0 : (page - 1) * PAGE_SIZE + shown;
  const where = audience === null ? "contacts" : `in ${audience}`;
  return `Showing ${usNumber(from)} to ${usNumber(to)} of ${usNumber(total)} ${where}`;
}

export const linkedLine = (linkedAll: number, totalAll: number) =>
  `${usNumber(linkedAll)} of ${usNumber(totalAll)} contacts linked to a company`;

/** The audience picker's outcome. `names` are the chosen audiences' names. */
export function audienceOutcome(
  mode: "add" | "remove",
  contacts: number,
  changed: number,
  names: readonly string[],
): string {
  const m = counted(contacts, "contact", "contacts");
  const u = names.length === 1 ? names[0] : `${usNumber(names.length)} audiences`;
  if (mode === "add") return changed === 0 ? `${m} already in ${u}.` : `Added ${m} to ${u}.`;
  return changed === 0 ? `None of the ${m} were in ${u}.` : `Removed ${m} from ${u}.`;
}

/** The title "Write email…" hands on: "{n} person" or "{n} people". */
export const peopleTitle = (n: number) => counted(n, "person", "people");

/** The audience a row without one goes to: "All subscribers" when it exists, else the first. */
export function defaultAudienceName(audiences: readonly { name: string }[]): string {
  if (audiences.some((a) => a.name === DEFAULT_AUDIENCE_NAME)) return DEFAULT_AUDIENCE_NAME;
  return audiences[0]?.name ?? "the default audience";
}

/** One CSV cell: wrapped in double quotes, inner ones doubled, when it holds a quote, comma or line break. */
export const csvCell = (v: string) => (/[",\r\n]/.test(v) ? `"${v.replace(/"/g, '""')}"` : v);

export const EXAMPLE_CSV_NAME = "kestrelwing-contacts-example.csv";
export const EXAMPLE_CSV_TYPE = "text/csv;charset=utf-8";

/** The example file of the quick import: a header, three made-up people and a final line break. */
export function exampleCsv(audiences: readonly { name: string }[]): string {
  const first = audiences[0]?.name ?? DEFAULT_AUDIENCE_NAME;
  const second = audiences[1]?.name ?? first;
  const rows = [
    ["name", "email", "audience"],
    ["Maya Lindqvist", "maya@example.com", first],
    ["Tomás Okafor", "tomas@example.com", second],
    ["Priya Raman", "priya@example.com", first],
  ];
  return rows.map((r) => r.map(csvCell).join(",")).join("\n") + "\n";
}

/**
 * The name a Content-Disposition offers: its filename="…" (or bare filename=), cut to the last path
 * component and stripped of control characters; null when it names nothing usable.
 */
export function dispositionFileName(header: string | null | undefined): string | null {
  if (!header) return null;
  const m = /filename\s*=\s*(?:"([^"]*)"|([^;]*))/i.exec(header);
  if (!m) return null;
  // Path separators of either kind end a component; control characters never reach the dialog.
  const name =
    (m[1] ?? m[2] ?? "")
      // eslint-disable-next-line no-control-regex
      .replace(/[\u0000-\u001f\u007f]/g, "")
      .split(/[/\\]/)
      .pop()
      ?.trim() ?? "";
  return name === "" || name === "." || name === ".." ? null : name;
}

/** "kestrelwing-contacts-{YYYY-MM-DD}.{format}" with today's UTC date. */
export const datedExportName = (format: string, now: Date = new Date()) =>
  `kestrelwing-contacts-${now.toISOString().slice(0, 10)}.${format}`;

/** "{size in KB, one decimal} KB". */
export const fileSizeKb = (bytes: number) => `${(bytes / 1024).toFixed(1)} KB`;

/** "The file names a, b, c, d…": the first four, with "…" when there are more. */
export function fileAudiencesHint(names: readonly string[]): string {
  return `The file names ${names.slice(0, 4).join(", ")}${names.length > 4 ? "…" : ""}.`;
}
