import { describe, expect, it } from "vitest";
import {
  formErrors,
  formFromCompany,
  mergeAiPatch,
  profileInput,
  type CompanyForm,
} from "../src/workspace/companies/form";
import {
  companyBadge,
  csvCell,
  enrichmentSummary,
  formatAmount,
  rankedCategories,
  readFieldMessages,
  refusedRowsCsv,
  socialOrigin,
  statusLine,
  type Company,
  type EnrichResult,
  type PersonFound,
} from "../src/workspace/companies/model";
import { normaliseSocialLink, type NormaliseOptions, type SocialNetwork } from "../src/workspace/companies/social";
import {
  addTags,
  logoTile,
  radarLabelLines,
  radarMini,
  radarPoints,
  radarTicks,
  RADAR_NARROW,
  RADAR_WIDE,
} from "../src/workspace/companies/parts";
import { importSummary, remap } from "../src/workspace/companies/CompanyImportDialog";
import { isSourcesError } from "../src/workspace/companies/AddCompanyDialog";
import { companyColumns } from "../src/workspace/companies/CompaniesScreen";
import { logoFileProblem, logoProvenance } from "../src/workspace/companies/LogoField";
import { foundNote, foundSource } from "../src/workspace/companies/PeopleFoundCard";
import { offerErrors } from "../src/workspace/companies/OffersDrawer";
import { requiredEmpty } from "../src/workspace/companies/CompanyProfile";
import { readAgentSettings } from "../src/workspace/agent/settings";
import { agentAnswer, AGENT_DEFAULTS } from "./agentFixtures";

const NOW = Date.parse("2026-03-10T12:00:00Z");

const company = (over: Partial<Company> = {}): Company => ({
  id: "co1",
  name: "Papermill",
  domain: "papermill.test",
  color: "#336699",
  mono: "PM",
  logo: null,
  status: "enriched",
  category: null,
  city: null,
  country: null,
  peopleCount: 0,
  ...over,
});

describe("normaliseSocialLink", () => {
  type Row = [
    string,
    NormaliseOptions | undefined,
    { network: SocialNetwork; url: string; handle: string | null } | null,
  ];
  const rows: Row[] = [
    [
      "https://www.linkedin.com/company/Acme-Labs/about",
      undefined,
      { network: "linkedin", url: "https://www.linkedin.com/company/acme-labs", handle: "acme-labs" },
    ],
    ["linkedin.com/in/ada-lovelace", undefined, null],
    [
      "de.linkedin.com/showcase/acme",
      undefined,
      { network: "linkedin", url: "https://www.linkedin.com/showcase/acme", handle: "acme" },
    ],
    ["@acme", { network: "x" }, { network: "x", url: "https://x.com/acme", handle: "@acme" }],
    ["@acme", undefined, null],
    ["https://twitter.com/acme_co", undefined, { network: "x", url: "https://x.com/acme_co", handle: "@acme_co" }],
    ["mobile.twitter.com/intent", undefined, null],
    ["x.com/acme/status/1", undefined, null],
    ["https://x.com/abcdefghijklmnop", undefined, null],
    [
      "https://www.facebook.com/profile.php?id=100012345",
      undefined,
      { network: "facebook", url: "https://www.facebook.com/profile.php?id=100012345", handle: null },
    ],
    ["https://m.facebook.com/profile.php?id=1234", undefined, null],
    [
      "facebook.com/pages/Acme-Bakery/123456789",
      undefined,
      { network: "facebook", url: "https://www.facebook.com/pages/Acme-Bakery/123456789", handle: "Acme-Bakery" },
    ],
    ["https://www.facebook.com/sharer.php?u=x", undefined, null],
    [
      "fb.com/acme.bakery",
      undefined,
      { network: "facebook", url: "https://www.facebook.com/acme.bakery", handle: "acme.bakery" },
    ],
    [
      "https://m.facebook.com/acme.bakery/",
      undefined,
      { network: "facebook", url: "https://www.facebook.com/acme.bakery", handle: "acme.bakery" },
    ],
    [
      "instagram.com/acme.studio/reels",
      undefined,
      { network: "instagram", url: "https://www.instagram.com/acme.studio", handle: "@acme.studio" },
    ],
    ["instagram.com/p/Cx12ab", undefined, null],
    [
      "https://www.youtube.com/@AcmeTV",
      undefined,
      { network: "youtube", url: "https://www.youtube.com/@AcmeTV", handle: "@AcmeTV" },
    ],
    [
      "youtube.com/channel/UC1234567890abcdef",
      undefined,
      { network: "youtube", url: "https://www.youtube.com/channel/UC1234567890abcdef", handle: null },
    ],
    ["youtube.com/channel/UCshort", undefined, null],
    ["youtube.com/watch?v=abc", undefined, null],
    [
      "tiktok.com/@acme.shop",
      undefined,
      { network: "tiktok", url: "https://www.tiktok.com/@acme.shop", handle: "@acme.shop" },
    ],
    [
      "https://github.com/orgs/acme-labs/people",
      undefined,
      { network: "github", url: "https://github.com/acme-labs", handle: "acme-labs" },
    ],
    ["github.com/acme-labs/website", undefined, null],
    ["github.com/topics/mail", undefined, null],
    [
      "xing.com/companies/AcmeGmbH",
      undefined,
      { network: "xing", url: "https://www.xing.com/pages/acmegmbh", handle: "acmegmbh" },
    ],
    ["acme", { network: "xing" }, null],
    [
      "pinterest.co.uk/acme_home/boards",
      undefined,
      { network: "pinterest", url: "https://www.pinterest.com/acme_home", handle: "acme_home" },
    ],
    ["pinterest.com/pin/123", undefined, null],
    ["threads.net/@acme", undefined, { network: "threads", url: "https://www.threads.net/@acme", handle: "@acme" }],
    [
      "https://mastodon.social/@acme",
      undefined,
      { network: "mastodon", url: "https://mastodon.social/@acme", handle: "@acme@mastodon.social" },
    ],
    ["https://social.example.org/@acme", undefined, null],
    [
      "https://social.example.org/@acme",
      { anyMastodonHost: true },
      { network: "mastodon", url: "https://social.example.org/@acme", handle: "@acme@social.example.org" },
    ],
    ["@acme", { network: "mastodon" }, null],
    [
      "bsky.app/profile/Acme.Com",
      undefined,
      { network: "bluesky", url: "https://bsky.app/profile/acme.com", handle: "@acme.com" },
    ],
    [
      "bsky.app/profile/did:plc:abcdefghij1234",
      undefined,
      { network: "bluesky", url: "https://bsky.app/profile/did:plc:abcdefghij1234", handle: "@did:plc:abcdefghij1234" },
    ],
    ["bsky.app/profile/acme.com/post/1", undefined, null],
    ["https://wa.me/4915123", undefined, { network: "whatsapp", url: "https://wa.me/4915123", handle: "+4915123" }],
    ["https://wa.me/491512", undefined, null],
    [
      "wa.me/message/ABCDEF1234",
      undefined,
      { network: "whatsapp", url: "https://wa.me/message/ABCDEF1234", handle: null },
    ],
    [
      "https://api.whatsapp.com/send?phone=%2B49%20151%202345",
      undefined,
      { network: "whatsapp", url: "https://wa.me/491512345", handle: "+491512345" },
    ],
    ["t.me/s/acme_news", undefined, { network: "telegram", url: "https://t.me/acme_news", handle: "@acme_news" }],
    ["t.me/joinchat", undefined, null],
    [
      "acme_news",
      { network: "telegram" },
      { network: "telegram", url: "https://t.me/acme_news", handle: "@acme_news" },
    ],
    ["https://user:pw@github.com/acme", undefined, null],
    ["https://github.com:8443/acme", undefined, null],
    ["javascript:alert(1)//github.com/acme", undefined, null],
    ["//github.com/acme", undefined, { network: "github", url: "https://github.com/acme", handle: "acme" }],
    ["github.com/ acme", undefined, null],
    ["https://www.instagram.com/acme", { network: "x" }, null],
  ];
  it.each(rows)("%s %o", (address, options, expected) => {
    expect(normaliseSocialLink(address, options)).toEqual(expected);
  });

  it("refuses non-text, over-long input and a slug of other characters, and keeps a 100-character slug", () => {
    expect(normaliseSocialLink(42)).toBeNull();
    expect(normaliseSocialLink(`https://github.com/acme?${"a".repeat(2049 - 24)}`)).toBeNull();
    const long = `https://www.linkedin.com/company/a${"b".repeat(99)}`;
    expect(normaliseSocialLink(long)?.url.length).toBeLessThanOrEqual(300);
    const deep = `https://www.linkedin.com/company/${"%E2%82%AC".repeat(20)}`;
    expect(normaliseSocialLink(deep)).toBeNull();
  });

  // A slug of letters and 88 "%" passes the slug rule; each "%" comes back escaped as "%25".
  it.each([
    ["abc", 300, true],
    ["abcd", 301, false],
  ])("a company slug of %s and 88 percent signs gives a %d-character result, kept: %s", (letters, length, kept) => {
    const slug = `${letters}${"%".repeat(88)}`;
    const url = `https://www.linkedin.com/company/${slug.replaceAll("%", "%25")}`;
    expect(url).toHaveLength(length);
    expect(normaliseSocialLink(`linkedin.com/company/${slug}`)).toEqual(
      kept ? { network: "linkedin", url, handle: slug } : null,
    );
  });
});

describe("profile rules", () => {
  it("ranks categories by score, ties in the fixed order", () => {
    expect(rankedCategories({ scores: { media: 40, software: 40, finance: 90, health: 0 } }).map((c) => c.id)).toEqual([
      "finance",
      "software",
      "media",
    ]);
  });

  it.each([
    [{ enrichState: "running", status: "enriched" }, "enriching"],
    [{ status: "enriched" }, "enriched"],
    [{ status: "needs_review" }, "needs review"],
    [{ status: "not_enriched" }, "not enriched"],
  ])("badge %o", (c, text) => expect(companyBadge(c as Company).text).toBe(text));

  it.each([
    [{ enrichState: "running" }, "Reading papermill.test…"],
    [{ status: "not_enriched" }, "Not enriched yet. Read the website to fill in this profile."],
    [
      { status: "needs_review", enrichedAt: "2026-03-02T09:00:00Z" },
      "Needs review · enriched from papermill.test · Mar 2",
    ],
    [
      { status: "enriched", enrichedAt: "2026-03-02T09:00:00Z", reviewedAt: "2026-03-10T11:59:30Z" },
      "Enriched from papermill.test · reviewed just now",
    ],
    [
      { status: "enriched", enrichedAt: "2026-03-02T09:00:00Z", reviewedAt: "2026-03-10T11:58:59Z" },
      "Enriched from papermill.test · reviewed Mar 10",
    ],
    [{ status: "enriched", enrichedAt: "2026-03-02T09:00:00Z" }, "Enriched from papermill.test · Mar 2"],
    [{ status: "enriched", reviewedAt: "2026-03-10T11:59:59Z" }, "Filled in by hand · just now"],
  ])("status line %o", (over, line) => expect(statusLine(company(over as Partial<Company>), NOW)).toBe(line));

  const run = (over: EnrichResult): EnrichResult => ({ mode: "agent", filled: 7, pages: 4, ...over });
  it.each([
    [run({}), "claude", "Enriched by Claude · 7 fields filled · 4 pages read"],
    [
      run({ mode: "bridge", filled: 1, pages: 1 }),
      "codex",
      "Enriched by Codex on your computer · 1 field filled · 1 page read",
    ],
    [
      run({ kept: 2, logo: { outcome: "found" }, people: { found: 1 }, social: { found: 3 } }),
      "other",
      "Enriched by The AI · 7 fields filled · kept 2 you typed · logo found · 1 person found · 3 social profiles found · 4 pages read",
    ],
    [
      run({ logo: { outcome: "replaced" } }),
      "claude",
      "Enriched by Claude · 7 fields filled · logo updated · 4 pages read",
    ],
    [
      run({ logo: { outcome: "kept" } }),
      "claude",
      "Enriched by Claude · 7 fields filled · kept your logo · 4 pages read",
    ],
    [
      run({ logo: { outcome: "none" } }),
      "claude",
      "Enriched by Claude · 7 fields filled · no logo found on the site · 4 pages read",
    ],
    [
      run({ logo: { outcome: "failed" } }),
      "claude",
      "Enriched by Claude · 7 fields filled · logo couldn’t be downloaded · 4 pages read",
    ],
    [
      { mode: "basic", filled: 2, kept: 1, social: { found: 1 } },
      null,
      "Read without AI · 2 fields filled · 1 social profile found",
    ],
    [
      { mode: "basic", note: "Read the homepage only", filled: 0, people: { found: 2 } },
      null,
      "Read the homepage only · 0 fields filled · 2 people found",
    ],
  ])("enrichment summary %#", (result, provider, line) => expect(enrichmentSummary(result, provider)).toBe(line));

  const requiring = readAgentSettings(
    agentAnswer({
      settings: {
        ...AGENT_DEFAULTS,
        fields: {
          what: "required",
          category: "required",
          social: "required",
          categories: "required",
          people: "required",
          tech: "skip",
        },
      },
    }),
  );
  const filled: Partial<Company> = { what: "Paper goods", categories: { top: ["media"], scores: { media: 60 } } };
  it.each([
    ["the empty required fields in the settings' order", filled, ["category", "people", "social media"]],
    [
      "found people not dismissed and any social link as filled",
      {
        ...filled,
        category: "Print",
        socialLinks: [{ url: "https://x.com/p" }],
        peopleFound: [{ id: "p", status: "new" }],
      },
      [],
    ],
    [
      "only dismissed found people as empty",
      {
        ...filled,
        category: "Print",
        socialLinks: [{ url: "https://x.com/p" }],
        peopleFound: [{ id: "p", status: "dismissed" }],
      },
      ["people"],
    ],
    ["nothing while a run goes", { enrichState: "running" }, []],
    [
      "nothing when the run names what it missed",
      { status: "needs_review", enrichResult: { mode: "agent", missing: ["category"] } },
      [],
    ],
    [
      "the fields when the run missed nothing",
      { ...filled, status: "needs_review", enrichResult: { mode: "agent", missing: [] } },
      ["category", "people", "social media"],
    ],
  ] as [string, Partial<Company>, string[]][])("required and still empty: %s", (_, over, labels) => {
    expect(requiredEmpty(company(over), requiring)).toEqual(labels);
  });

  it("names no required field before the settings have loaded", () =>
    expect(requiredEmpty(company(), null)).toEqual([]));

  it.each([
    [{ source: "custom-field", foundOn: "x" }, "moved from a custom field"],
    [{ source: "person" }, "added by you"],
    [{ setBy: "person" }, "added by you"],
    [{ setBy: "person", foundOn: "papermill.test/about" }, "found on papermill.test/about"],
    [{}, "found by enrichment"],
  ])("social origin %o", (link, line) => expect(socialOrigin({ url: "u", ...link })).toBe(line));

  it.each([
    [1234567890, "EUR", "1.23 bn EUR"],
    [2500000, "EUR", "2.5 m EUR"],
    [999999, "EUR", "999,999 EUR"],
    [-3000000000, null, "-3.00 bn"],
  ])("amount %d", (amount, currency, text) => expect(formatAmount(amount, currency)).toBe(text));

  it("reads field messages: the first per field wins, the rest are general", () => {
    expect(
      readFieldMessages({ message: ["name: must be shorter", "name: again", "Something broke", "pitch:no blank"] }),
    ).toEqual({
      fields: { name: "must be shorter" },
      general: ["name: again", "Something broke", "pitch:no blank"],
    });
    expect(readFieldMessages({ message: "triggers.1: too long" })).toEqual({
      fields: { "triggers.1": "too long" },
      general: [],
    });
  });

  it("escapes the refused rows' cells", () => {
    expect(csvCell("=SUM(A1)")).toBe("'=SUM(A1)");
    expect(csvCell("a,b")).toBe('"a,b"');
    expect(csvCell('-say "hi"')).toBe(`"'-say ""hi"""`);
    expect(refusedRowsCsv([{ line: 3, website: null, reason: "No website" }])).toBe(
      "line,website,reason\n3,,No website\n",
    );
  });
});

describe("the editor's form", () => {
  const base = (): CompanyForm =>
    formFromCompany(
      company({
        founded: null,
        tech: [{ group: "Shop", items: ["Shopify", "Klaviyo"] }],
        socialLinks: [{ network: "x", url: "https://x.com/papermill" }],
        categories: { top: ["media", "software"], scores: { media: 80, software: 50 }, source: "auto" },
      }),
    );

  it("builds the profile input, dropping blank rows and remembering their places", () => {
    const form = base();
    form.tech = [
      { key: "a", group: "", items: " " },
      { key: "b", group: "Hosting", items: "" },
      { key: "c", group: "Shop", items: "Shopify, , Klaviyo " },
    ];
    form.talk = " one \n\n two";
    const { input, rows } = profileInput(form);
    expect(input.tech).toEqual([
      { group: "Hosting", items: [] },
      { group: "Shop", items: ["Shopify", "Klaviyo"] },
    ]);
    expect(input.talkingPoints).toEqual(["one", "two"]);
    expect(input.founded).toBe("");
    expect("categories" in input).toBe(false);
    const errors = formErrors(
      { message: ["tech.1.items: must not be empty", "founded: must be four digits", "research: nope"] },
      rows,
    );
    expect(errors.at).toEqual({ "tech.2.items": "must not be empty", founded: "must be four digits" });
    expect(errors.general).toEqual(["research: nope"]);
  });

  it.each([
    [{ picks: [], mode: "person" }, null],
    [{ picks: ["finance"], mode: "person" }, ["finance"]],
    [{ picks: ["finance"], mode: "auto" }, null],
  ] as const)("sends categories %o as %o", (categories, sent) => {
    const form = { ...base(), categories: { picks: [...categories.picks], mode: categories.mode } };
    expect(profileInput(form).input.categories).toEqual(sent);
  });

  it("merges a Company AI patch", () => {
    const { form, applied } = mergeAiPatch(base(), {
      what: "Paper goods",
      city: null,
      tech: [{ group: "CMS", items: ["WordPress"] }],
      socialLinks: [{ url: "twitter.com/Papermill/" }, { url: "https://www.instagram.com/papermill" }],
      categories: ["finance", "bogus", "media", "health", "software"],
    });
    expect(form.what).toBe("Paper goods");
    expect(form.city).toBe("");
    expect(form.tech.map((t) => [t.group, t.items])).toEqual([["CMS", "WordPress"]]);
    expect(form.social.map((s) => s.url)).toEqual(["https://x.com/papermill", "https://www.instagram.com/papermill"]);
    expect(form.categories).toEqual({ picks: ["finance", "media", "health"], mode: "person" });
    expect(applied).toEqual(["city", "what", "tech", "social", "categories"]);
  });
});

describe("the companies screens' small rules", () => {
  it.each([
    [52, { padding: 5, radius: 11 }],
    [40, { padding: 4, radius: 11 }],
    [26, { padding: 3, radius: 7 }],
    [20, { padding: 2, radius: 5 }],
    [4, { padding: 1, radius: 5 }],
  ])("logo tile %d", (size, tile) => expect(logoTile(size)).toEqual(tile));

  it("places the radar's points, the first up and clockwise, to one decimal", () => {
    const points = radarPoints({ software: 100, services: 50, media: 25 }, RADAR_NARROW, 100);
    expect(points[0]).toMatchObject({ id: "software", x: 170, y: 54 });
    expect(points[2]).toMatchObject({ id: "services", x: 225.7, y: 150 });
    expect(points[4]).toMatchObject({ id: "finance", x: 170, y: 165.4 });
    expect(points[7].x).toBe(144.9);
    const mini = radarPoints({ finance: 3 }, radarMini(), undefined);
    expect(mini[4]).toMatchObject({ x: 60, y: 114 });
  });

  it("ticks the scale along the first spoke and splits the wide labels at their ampersand", () => {
    const ticks = radarTicks(RADAR_WIDE, 100);
    expect(ticks.map((t) => t.text)).toEqual(["0", "25", "50", "75", "100"]);
    expect([ticks[0], ticks[4]]).toEqual([
      { text: "0", x: 260, y: 146.1 },
      { text: "100", x: 260, y: 47 },
    ]);
    expect(radarTicks(RADAR_NARROW, 37).map((t) => t.text)).toEqual(["0", "9.3", "18.5", "27.8", "37"]);
    expect(radarLabelLines("software", RADAR_WIDE)).toEqual(["Software &", "SaaS"]);
    expect(radarLabelLines("education", RADAR_WIDE)).toEqual(["Education &", "Public sector"]);
    expect(radarLabelLines("software", RADAR_NARROW)).toEqual(["Software"]);
    expect(radarLabelLines("software", radarMini())).toEqual([]);
  });

  it("adds tags: split at commas, repeats in any case skipped, cut to the limits", () => {
    expect(addTags(["B2C"], " b2c, Hiring ,,Multilingual", 3, 40)).toEqual(["B2C", "Hiring", "Multilingual"]);
    expect(addTags([], "x".repeat(45), 2, 40)).toEqual(["x".repeat(40)]);
  });

  it("moves a single-holder import target off the column that had it", () => {
    const start = { "0": "domain", "1": "name", "2": "ignore" };
    expect(remap(start, "2", "domain", "Site")).toEqual({ "0": "ignore", "1": "name", "2": "domain" });
    expect(remap(start, "2", "custom", "x".repeat(70))).toEqual({ ...start, "2": `custom:${"x".repeat(60)}` });
    expect(remap(start, "1", "ignore", "Name")).toEqual({ ...start, "1": "ignore" });
  });

  it("words the import's result with its singulars", () => {
    expect(
      importSummary({
        imported: 1,
        updated: 0,
        skipped: 2,
        refused: [{ line: 3, website: null, reason: "x" }],
        enrichQueued: 0,
        enrichNotQueued: 0,
        enrichMax: 200,
      }),
    ).toBe("Imported 1 company · updated 0 · skipped 2 (already here) · 1 row refused");
  });

  it.each([
    ["country must be a two-letter country code", true],
    ["Source 2 is not a link", true],
    ["website must be a website like example.com", false],
    ["the website's country could not be read", false],
  ])("places %s under the sources: %s", (message, sources) => expect(isSourcesError(message)).toBe(sources));

  it.each([
    [1280 - 302, { social: true, category: true, place: true, tech: true }],
    [900 - 302, { social: false, category: false, place: false, tech: false }],
    [640, { social: true, category: true, place: false, tech: false }],
    [780, { social: true, category: true, place: true, tech: false }],
  ])("columns at %d px", (width, cols) => expect(companyColumns(width)).toEqual(cols));

  it.each([
    [{ type: "text/html", size: 10 }, "That file is not an image we can use. Use a PNG, JPEG, WebP, GIF or SVG."],
    [{ type: "image/png", size: 524289 }, "The image is larger than 512 KB. Use a smaller one."],
    [{ type: "", size: 524288 }, null],
    [{ type: "image/svg+xml", size: 1 }, null],
  ])("logo file %o", (file, problem) => expect(logoFileProblem(file)).toBe(problem));

  it.each([
    [null, "No logo yet — the initials show instead."],
    [
      { url: "u", source: "enrich", sourceUrl: "https://papermill.test/logo.png", updatedAt: "2026-03-02T09:00:00Z" },
      "Found on papermill.test by Enrich from website · Mar 2",
    ],
    [
      { url: "https://cdn.example/l.svg", source: "url", updatedAt: "2026-03-02T09:00:00Z" },
      "Downloaded from cdn.example · Mar 2",
    ],
    [{ url: "data:image/png;base64,AA", source: "upload", updatedAt: "2026-03-02T09:00:00Z" }, "Uploaded · Mar 2"],
  ])("logo provenance %#", (logo, line) => expect(logoProvenance(logo)).toBe(line));

  const person = (over: Partial<PersonFound>): PersonFound => ({
    id: "p",
    name: "Ada",
    email: "ada@x.test",
    status: "new",
    ...over,
  });
  it.each([
    [
      person({ status: "added", contact: { companyId: "co2", companyName: "Other", companyLink: "manual" } }),
      undefined,
      "Already a contact, linked by hand to Other — not moved",
    ],
    [person({ status: "added" }), { outcome: "created" }, "Added to contacts"],
    [
      person({ status: "added" }),
      { outcome: "completed", filled: ["role", "phone"] },
      "Added — filled in the role, phone",
    ],
    [person({ status: "added" }), { outcome: "completed", filled: [] }, "Added — linked here"],
    [person({ status: "added" }), undefined, "In contacts"],
    [
      person({ contact: { companyId: "co2", companyName: "Other", companyLink: "manual" } }),
      undefined,
      "A contact linked by hand to Other — Add won’t move it",
    ],
    [
      person({ contact: { companyId: null } }),
      undefined,
      "Already a contact — Add links it here and fills what it lacks",
    ],
    [person({}), undefined, null],
  ])("people-found note %#", (p, outcome, note) => expect(foundNote(p, company(), outcome)).toBe(note));

  it.each([
    [{ sourceUrl: "https://x.test/team", source: "page" }, "https://x.test/team"],
    [{ source: "chat" }, "Company AI"],
    [{ source: "custom-field" }, "an old custom field"],
    [{ source: "research" }, "company research"],
    [{ source: "page" }, null],
  ])("found source %o", (over, text) => expect(foundSource(person(over))).toBe(text));

  it("places offer messages under their fields, the first per field", () => {
    expect(
      offerErrors({ message: ["name: too long", "name: again", "triggers.3: at most 40 characters", "nope"] }),
    ).toEqual({
      name: "too long",
      triggers: "at most 40 characters",
      general: ["name: again", "nope"],
    });
  });
});
