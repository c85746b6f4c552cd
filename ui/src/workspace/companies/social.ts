// Social-media addresses of a company profile: the fourteen networks a profile may link to, and
// the rule that turns any address or handle into the network's canonical company-page link (or
// refuses it: a post, a share link, a person's profile, an address with credentials or a port).

export const SOCIAL_NETWORKS = [
  "linkedin",
  "x",
  "facebook",
  "instagram",
  "youtube",
  "tiktok",
  "github",
  "xing",
  "pinterest",
  "threads",
  "mastodon",
  "bluesky",
  "whatsapp",
  "telegram",
] as const;

export type SocialNetwork = (typeof SOCIAL_NETWORKS)[number];

export interface NetworkInfo {
  name: string;
  example: string;
  hosts: readonly string[];
  origin: string;
}

const PINTEREST_COUNTRIES = [
  "co.uk",
  "de",
  "fr",
  "ca",
  "com.au",
  "es",
  "it",
  "at",
  "ch",
  "jp",
  "com.mx",
  "nz",
  "ie",
  "pt",
  "se",
  "dk",
];

export const MASTODON_INSTANCES = [
  "mastodon.social",
  "mastodon.online",
  "mstdn.social",
  "mas.to",
  "mastodon.world",
  "fosstodon.org",
  "hachyderm.io",
  "infosec.exchange",
  "techhub.social",
  "mstdn.io",
  "mastodon.cloud",
  "toot.community",
  "universeodon.com",
  "chaos.social",
  "social.vivaldi.net",
] as const;

export const NETWORKS: Readonly<Record<SocialNetwork, NetworkInfo>> = {
  linkedin: {
    name: "LinkedIn",
    example: "linkedin.com/company/acme",
    hosts: ["linkedin.com"],
    origin: "https://www.linkedin.com",
  },
  x: { name: "X", example: "x.com/acme", hosts: ["x.com", "twitter.com"], origin: "https://x.com" },
  facebook: {
    name: "Facebook",
    example: "facebook.com/acme",
    hosts: ["facebook.com", "fb.com"],
    origin: "https://www.facebook.com",
  },
  instagram: {
    name: "Instagram",
    example: "instagram.com/acme",
    hosts: ["instagram.com"],
    origin: "https://www.instagram.com",
  },
  youtube: { name: "YouTube", example: "youtube.com/@acme", hosts: ["youtube.com"], origin: "https://www.youtube.com" },
  tiktok: { name: "TikTok", example: "tiktok.com/@acme", hosts: ["tiktok.com"], origin: "https://www.tiktok.com" },
  github: { name: "GitHub", example: "github.com/acme", hosts: ["github.com"], origin: "https://github.com" },
  xing: { name: "XING", example: "xing.com/pages/acme", hosts: ["xing.com"], origin: "https://www.xing.com" },
  pinterest: {
    name: "Pinterest",
    example: "pinterest.com/acme",
    hosts: ["pinterest.com", ...PINTEREST_COUNTRIES.map((c) => `pinterest.${c}`)],
    origin: "https://www.pinterest.com",
  },
  threads: {
    name: "Threads",
    example: "threads.net/@acme",
    hosts: ["threads.net", "threads.com"],
    origin: "https://www.threads.net",
  },
  mastodon: {
    name: "Mastodon",
    example: "mastodon.social/@acme",
    hosts: MASTODON_INSTANCES,
    origin: "https://mastodon.social",
  },
  bluesky: { name: "Bluesky", example: "bsky.app/profile/acme.com", hosts: ["bsky.app"], origin: "https://bsky.app" },
  whatsapp: {
    name: "WhatsApp",
    example: "wa.me/15551234567",
    hosts: ["wa.me", "whatsapp.com"],
    origin: "https://wa.me",
  },
  telegram: { name: "Telegram", example: "t.me/acme", hosts: ["t.me", "telegram.me"], origin: "https://t.me" },
};

const WHATSAPP_SHORT = "wa.me";

const reserved = (words: string) => new Set(words.split(" "));

const RESERVED: Partial<Record<SocialNetwork, ReadonlySet<string>>> = {
  x: reserved(
    "intent share home hashtag i search login signup explore settings messages notifications compose tos privacy about download widgets",
  ),
  facebook: reserved(
    "sharer sharer.php share share.php dialog plugins tr login login.php groups events watch photo photo.php photos permalink.php story.php hashtag people help policies privacy marketplace gaming reel reels home.php l.php business ads legal",
  ),
  instagram: reserved("p explore accounts reel reels stories tv direct about legal developer"),
  github: reserved(
    "features pricing login join signup sponsors marketplace about topics explore settings site security enterprise collections trending apps contact customer-stories readme search notifications new team",
  ),
  pinterest: reserved("pin search ideas today explore business login settings _ categories"),
  telegram: reserved("share joinchat addstickers proxy iv socks login"),
};

const isReserved = (network: SocialNetwork, segment: string) => RESERVED[network]?.has(segment.toLowerCase()) ?? false;

export interface SocialLink {
  network: SocialNetwork;
  url: string;
  handle: string | null;
}

export interface NormaliseOptions {
  network?: SocialNetwork | null;
  /** Accept a Mastodon profile on any host. */
  anyMastodonHost?: boolean;
}

export const MAX_SOCIAL_INPUT = 2048;
export const MAX_SOCIAL_URL = 300;

const STRIPPED_LABELS = new Set(["www", "m", "mobile", "web", "de", "fr", "it", "es", "ch", "uk", "at"]);
const SLUG = /^[A-Za-z0-9][A-Za-z0-9._~%-]{0,99}$/;
const BARE_HANDLE = /^@?[A-Za-z0-9._-]+$/;

/** Where a handle of the network is placed to make a profile address; null: handles are refused. */
const HANDLE_URL: Partial<Record<SocialNetwork, (h: string) => string>> = {
  x: (h) => `https://x.com/${h}`,
  instagram: (h) => `https://www.instagram.com/${h}`,
  tiktok: (h) => `https://www.tiktok.com/@${h}`,
  threads: (h) => `https://www.threads.net/@${h}`,
  github: (h) => `https://github.com/${h}`,
  youtube: (h) => `https://www.youtube.com/@${h}`,
  telegram: (h) => `https://t.me/${h}`,
  pinterest: (h) => `https://www.pinterest.com/${h}`,
  facebook: (h) => `https://www.facebook.com/${h}`,
  linkedin: (h) => `https://www.linkedin.com/company/${h}`,
};

const hostIs = (host: string, network: string) => host === network || host.endsWith(`.${network}`);

function decodeSegment(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

interface Parts {
  host: string;
  segments: string[];
  query: URLSearchParams;
}

type Built = { path: string; handle: string | null } | null;

const one = (p: Parts) => (p.segments.length === 1 ? p.segments[0] : null);

const RULES: Record<SocialNetwork, (p: Parts) => Built> = {
  linkedin: ({ segments: [s0, s1] }) => {
    const kind = s0?.toLowerCase();
    if (!["company", "school", "showcase"].includes(kind ?? "") || !s1 || !SLUG.test(s1)) return null;
    const slug = s1.toLowerCase();
    return { path: `/${kind}/${encodeURIComponent(slug)}`, handle: slug };
  },
  x: (p) => {
    const s0 = one(p);
    if (!s0 || !/^[A-Za-z0-9_]{1,15}$/.test(s0) || isReserved("x", s0)) return null;
    return { path: `/${s0}`, handle: `@${s0}` };
  },
  facebook: ({ segments: [s0, s1, s2], query }) => {
    if (!s0) return null;
    const lower = s0.toLowerCase();
    if (lower === "profile.php") {
      const id = query.get("id") ?? "";
      return /^\d{5,20}$/.test(id) ? { path: `/profile.php?id=${id}`, handle: null } : null;
    }
    if (lower === "pages") {
      return s1 && SLUG.test(s1) && /^\d{5,20}$/.test(s2 ?? "")
        ? { path: `/pages/${encodeURIComponent(s1)}/${s2}`, handle: s1 }
        : null;
    }
    if (!/^[A-Za-z0-9.-]{2,80}$/.test(s0) || isReserved("facebook", s0)) return null;
    return { path: `/${s0}`, handle: s0 };
  },
  instagram: ({ segments }) => {
    const [s0, s1] = segments;
    if (!s0 || !/^[A-Za-z0-9._]{1,30}$/.test(s0) || isReserved("instagram", s0)) return null;
    if (segments.length > 2 || (s1 !== undefined && s1 !== "reels" && s1 !== "tagged")) return null;
    return { path: `/${s0}`, handle: `@${s0}` };
  },
  youtube: ({ segments: [s0, s1] }) => {
    if (!s0) return null;
    if (/^@[A-Za-z0-9._-]{1,100}$/.test(s0)) return { path: `/@${encodeURIComponent(s0.slice(1))}`, handle: s0 };
    if (s0 === "channel")
      return /^UC[A-Za-z0-9_-]{10,40}$/.test(s1 ?? "") ? { path: `/channel/${s1}`, handle: null } : null;
    if ((s0 === "c" || s0 === "user") && s1 && SLUG.test(s1))
      return { path: `/${s0}/${encodeURIComponent(s1)}`, handle: s1 };
    return null;
  },
  tiktok: (p) => {
    const s0 = one(p);
    return s0 && /^@[A-Za-z0-9._]{2,24}$/.test(s0) ? { path: `/${s0}`, handle: s0 } : null;
  },
  github: ({ segments }) => {
    const orgs = segments[0] === "orgs";
    const owner = orgs ? segments[1] : segments[0];
    const rest = segments.slice(orgs ? 2 : 1);
    if (!owner || !/^[A-Za-z0-9][A-Za-z0-9-]{0,38}$/.test(owner) || isReserved("github", owner)) return null;
    if (rest.length > 0 && rest[0] !== "repositories" && rest[0] !== "people") return null;
    return { path: `/${owner}`, handle: owner };
  },
  xing: ({ segments: [s0, s1] }) => {
    if (!["pages", "companies", "company"].includes(s0?.toLowerCase() ?? "") || !s1 || !SLUG.test(s1)) return null;
    const slug = s1.toLowerCase();
    return { path: `/pages/${encodeURIComponent(slug)}`, handle: slug };
  },
  pinterest: ({ segments }) => {
    const [s0, s1] = segments;
    if (!s0 || !/^[A-Za-z0-9_]{3,30}$/.test(s0) || isReserved("pinterest", s0)) return null;
    if (segments.length > 2 || (s1 !== undefined && !["_created", "_saved", "boards"].includes(s1))) return null;
    return { path: `/${s0}`, handle: s0 };
  },
  threads: (p) => {
    const s0 = one(p);
    return s0 && /^@[A-Za-z0-9._]{1,30}$/.test(s0) ? { path: `/${s0}`, handle: s0 } : null;
  },
  mastodon: (p) => {
    const s0 = one(p);
    return s0 && /^@[A-Za-z0-9_]{1,30}$/.test(s0) ? { path: `/${s0}`, handle: `${s0}@${p.host}` } : null;
  },
  bluesky: ({ segments }) => {
    if (segments[0] !== "profile" || segments.length > 2 || !segments[1]) return null;
    const s1 = segments[1].toLowerCase();
    const domain = /^(?:[a-z0-9-]+\.)+[a-z]{2,}$/.test(s1);
    if (!domain && !/^did:plc:[a-z0-9]{10,40}$/.test(s1)) return null;
    return { path: `/profile/${s1}`, handle: `@${s1}` };
  },
  whatsapp: ({ host, segments, query }) => {
    if (hostIs(host, WHATSAPP_SHORT)) {
      if (segments[0] === "message" && segments.length === 2 && /^[A-Z0-9]{8,20}$/.test(segments[1])) {
        return { path: `/message/${segments[1]}`, handle: null };
      }
      if (segments.length === 1 && /^\d{7,15}$/.test(segments[0]))
        return { path: `/${segments[0]}`, handle: `+${segments[0]}` };
      return null;
    }
    if (segments[0] !== "send") return null;
    const digits = (query.get("phone") ?? "").replace(/\D/g, "");
    return /^\d{7,15}$/.test(digits) ? { path: `/${digits}`, handle: `+${digits}` } : null;
  },
  telegram: ({ segments: [s0, s1] }) => {
    const name = s0 === "s" ? s1 : s0;
    if (!name || !/^[A-Za-z][A-Za-z0-9_]{4,31}$/.test(name) || isReserved("telegram", name)) return null;
    return { path: `/${name}`, handle: `@${name}` };
  },
};

function networkOf(host: string, s0: string | undefined, options: NormaliseOptions): SocialNetwork | null {
  for (const id of SOCIAL_NETWORKS) {
    if (id !== "mastodon" && NETWORKS[id].hosts.some((h) => hostIs(host, h))) return id;
  }
  if ((MASTODON_INSTANCES as readonly string[]).includes(host)) return "mastodon";
  const anyHost = options.anyMastodonHost === true || options.network === "mastodon";
  if (anyHost && /^@[\w.]+$/.test(s0 ?? "")) return "mastodon";
  return null;
}

/**
 * The canonical company-page link of an address or handle, or null when it names no company
 * profile on a known network (or not on the expected one).
 */
export function normaliseSocialLink(address: unknown, options: NormaliseOptions = {}): SocialLink | null {
  if (typeof address !== "string") return null;
  let text = address.trim();
  if (text === "" || text.length > MAX_SOCIAL_INPUT || /\s/.test(text)) return null;
  const expected = options.network ?? null;
  if (expected && BARE_HANDLE.test(text) && (text.startsWith("@") || !text.includes("."))) {
    const toUrl = HANDLE_URL[expected];
    const handle = text.replace(/^@/, "");
    if (!toUrl || handle === "") return null;
    return normaliseSocialLink(toUrl(handle), { ...options, network: expected });
  }
  if (text.startsWith("//")) text = `https:${text}`;
  const scheme = /^([A-Za-z][A-Za-z0-9+.-]*):/.exec(text);
  if (scheme) {
    if (!/^https?$/i.test(scheme[1])) return null;
  } else {
    text = `https://${text}`;
  }
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (
    (url.protocol !== "https:" && url.protocol !== "http:") ||
    url.username !== "" ||
    url.password !== "" ||
    url.port !== ""
  )
    return null;
  let host = url.hostname.toLowerCase().replace(/\.$/, "");
  const labels = host.split(".");
  if (labels.length > 2 && STRIPPED_LABELS.has(labels[0])) host = labels.slice(1).join(".");
  const segments = url.pathname
    .split("/")
    .filter((s) => s !== "")
    .map(decodeSegment);
  const network = networkOf(host, segments[0], options);
  if (network === null || (expected && expected !== network)) return null;
  const built = RULES[network]({ host, segments, query: url.searchParams });
  if (!built) return null;
  const origin = network === "mastodon" ? `https://${host}` : NETWORKS[network].origin;
  const full = origin + built.path;
  if (full.length > MAX_SOCIAL_URL) return null;
  return { network, url: full, handle: built.handle };
}

/** The key under which two social addresses count as the same: the normalised URL (else the raw address), lower-cased, without trailing slashes. */
export function socialKey(address: string): string {
  const link = normaliseSocialLink(address);
  return (link?.url ?? address.trim()).toLowerCase().replace(/\/+$/, "");
}

/** An address the opener may take: only http and https. */
export function openableUrl(address: string | null | undefined): string | null {
  if (!address) return null;
  try {
    const url = new URL(address);
    return url.protocol === "https:" || url.protocol === "http:" ? url.href : null;
  } catch {
    return null;
  }
}

/** An address without its scheme and a leading "www." label. */
export function bareAddress(address: string): string {
  return address.replace(/^https?:\/\//i, "").replace(/^www\./i, "");
}
