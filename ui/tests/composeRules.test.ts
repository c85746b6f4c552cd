// The composer's rules without a screen: mailto links, address fields, the formatting marks, link
// addresses, the emoji order, template variables and their hints, and when a draft counts as empty.
import { describe, expect, it } from "vitest";
import type { Draft } from "../src/engine/contract";
import { parseMailto, percentDecode, readAddressList, splitAddressField } from "../src/compose/mailto";
import {
  completeLink,
  EMOJI,
  isBadLink,
  isEmptyDraft,
  linkAddress,
  linkMarkup,
  sendErrorText,
  sendLaterChoices,
  toggleList,
  variableHint,
  variableTags,
  wrapSelection,
} from "../src/compose/rules";
import { draftOf } from "./composeFixtures";
import { envelope } from "./fakeEngine";

describe("mailto links", () => {
  const cases: [string, string, ReturnType<typeof parseMailto>][] = [
    [
      "two addresses, a cc repeating one in other case, CR LF in subject and body",
      "mailto:a@x.test,b@x.test?cc=A@X.TEST&subject=Hello%0D%0A%20there&body=one%0D%0Atwo%0Dthree",
      { to: ["a@x.test", "b@x.test"], cc: [], bcc: [], subject: "Hello there", body: "one\ntwo\nthree" },
    ],
    [
      "a quoted display name with an address in angle brackets, all encoded; + stays",
      "mailto:?to=%22Ann%20Lee%22%20%3Cann%40x.test%3E&subject=a+b",
      { to: ["ann@x.test"], cc: [], bcc: [], subject: "a+b", body: "" },
    ],
    [
      "a % without two hex digits stays",
      "mailto:a@x.test?subject=100%25%20and%2%zz",
      { to: ["a@x.test"], cc: [], bcc: [], subject: "100% and%2%zz", body: "" },
    ],
    [
      "an invalid UTF-8 sequence becomes U+FFFD",
      "mailto:a@x.test?body=%C3%28ok",
      { to: ["a@x.test"], cc: [], bcc: [], subject: "", body: "\uFFFD(ok" },
    ],
    [
      "mailto:// drops the slashes, any case",
      " MAILTO://a@x.test ",
      { to: ["a@x.test"], cc: [], bcc: [], subject: "", body: "" },
    ],
    [
      "the first non-empty subject is kept",
      "mailto:a@x.test?subject=&subject=First&SUBJECT=Second",
      { to: ["a@x.test"], cc: [], bcc: [], subject: "First", body: "" },
    ],
    [
      "attach= and unknown names are ignored; empty items skipped",
      "mailto:a@x.test?attach=/etc/passwd&&x=1&bcc=c@x.test;d@x.test",
      { to: ["a@x.test"], cc: [], bcc: ["c@x.test", "d@x.test"], subject: "", body: "" },
    ],
    [
      "UTF-8 across bytes is decoded together",
      "mailto:a@x.test?subject=caf%C3%A9",
      { to: ["a@x.test"], cc: [], bcc: [], subject: "café", body: "" },
    ],
    ["not a mailto: URL", "https://x.test", null],
  ];
  it.each(cases)("%s", (_what, url, expected) => expect(parseMailto(url)).toEqual(expected));

  it.each([
    ['"Lee, Ann" <ann@x.test>, bob@x.test', ["ann@x.test", "bob@x.test"]],
    ["<a@x.test;b@x.test>", ["a@x.test;b@x.test"]],
    ["Ann Lee ann@x.test; ; ", ["ann@x.test"]],
    ["just words", []],
  ])("reads the address list %s", (text, expected) => expect(readAddressList(text)).toEqual(expected));

  it("percent-decoding keeps + and a trailing %", () => expect(percentDecode("a+b%")).toBe("a+b%"));
});

describe("address fields", () => {
  it.each([
    ["a@x.test, b@x.test", ["a@x.test", "b@x.test"]],
    ["a@x.test;;  ,b@x.test\n c@x.test", ["a@x.test", "b@x.test", "c@x.test"]],
    [" , ; ", []],
    ["a@x.test,", ["a@x.test"]],
  ])("splits %j", (text, expected) => expect(splitAddressField(text)).toEqual(expected));
});

describe("formatting marks", () => {
  it.each([
    ["bold with a selection", "say hello now", 4, 9, "bold", "say **hello** now", "hello"],
    ["bold without one inserts the placeholder", "ab", 1, 1, "bold", "a**bold text**b", "bold text"],
    ["italic with a selection", "say hello", 4, 9, "italic", "say _hello_", "hello"],
    ["italic without one", "", 0, 0, "italic", "_italic text_", "italic text"],
  ] as const)("%s", (_what, text, start, end, kind, out, selected) => {
    const edit = wrapSelection(text, start, end, kind);
    expect(edit.text).toBe(out);
    expect(edit.text.slice(edit.start, edit.end)).toBe(selected);
  });

  it("the list tool swaps which of two lines carries the mark, and keeps the block selected", () => {
    const text = "top\nplain\n- marked\nend";
    const edit = toggleList(text, 6, 18);
    expect(edit.text).toBe("top\n- plain\nmarked\nend");
    expect(edit.text.slice(edit.start, edit.end)).toBe("- plain\nmarked");
  });

  it("the list tool without a selection takes the caret's whole line", () => {
    expect(toggleList("one\ntwo\nthree", 5, 5).text).toBe("one\n- two\nthree");
  });
});

describe("links", () => {
  it.each([
    ["", null],
    ["has blank.test", null],
    ["HTTPS://x.test/a", "HTTPS://x.test/a"],
    ["http://x.test", "http://x.test"],
    ["MailTo:ann@x.test", "MailTo:ann@x.test"],
    ["javascript:alert(1)", null],
    ["ftp://x.test", null],
    ["ann@x.test", "mailto:ann@x.test"],
    ["ann@localhost", "https://ann@localhost"],
    ["x.test/path", "https://x.test/path"],
  ])("the address %j reads as %j", (typed, expected) => expect(linkAddress(typed)).toBe(expected));

  it.each([
    ["  the [best] site\n", "https://x.test", "[the  best  site](https://x.test)"],
    ["", "https://x.test", "https://x.test"],
    ["   ", "mailto:a@x.test", "mailto:a@x.test"],
  ])("the text %j makes %j", (text, address, expected) => expect(linkMarkup(text, address)).toBe(expected));

  it("offers the emoji in their order, eight to a row", () => {
    expect(EMOJI).toHaveLength(48);
    expect(EMOJI.slice(0, 8).join("")).toBe("😀😃😄😁😊🙂😉😍");
    expect(EMOJI.slice(-3).join("")).toBe("📈☕🍀");
    expect(EMOJI).toContain("⚠️");
  });
});

describe("template variables", () => {
  it("finds required names in first-seen order, optional ones with their trimmed fallback, and links", () => {
    const html = `<p>{{ first_name }} {{company|  Acme }} {{ first_name }}</p>
      <a href="{{cta_url}}?x=1">go</a> <a href='  {{ promo.link | https://x.test }}'>p</a> <a href={{bare}}>b</a>
      <a href="https://x.test/{{not_a_link}}">n</a> {{ team | }} {{company|Other}} {{ 9bad }}`;
    const tags = variableTags(html, "Hi {{ first_name }}, {{ month }}");
    expect(tags.required).toEqual(["first_name", "cta_url", "bare", "not_a_link", "month"]);
    expect(tags.optional).toEqual([
      { name: "company", fallback: "Acme" },
      { name: "promo.link", fallback: "https://x.test" },
      { name: "team", fallback: "" },
    ]);
    expect(tags.links).toEqual(["cta_url", "promo.link", "bare"]);
  });

  it("a name required anywhere is not optional", () => {
    expect(variableTags("{{a|x}}", "{{a}}")).toEqual({ required: ["a"], optional: [], links: [] });
  });

  it.each([
    ["name", null, false, ""],
    ["cta", null, true, "https://…"],
    ["signupURL", null, false, "https://…"],
    ["team", "", false, "Left blank if empty"],
    ["company", "Acme", false, "Default: Acme"],
  ] as const)("the hint of %s", (name, fallback, link, expected) =>
    expect(variableHint(name, fallback, link)).toBe(expected),
  );

  it.each([
    ["x.test/spring", "https://x.test/spring"],
    ["www.x.test", "https://www.x.test"],
    ["x.t", "x.t"],
    ["ann@x.test", "ann@x.test"],
    ["https://x.test", "https://x.test"],
    ["no dots", "no dots"],
  ])("a link field left as %j becomes %j", (typed, expected) => expect(completeLink(typed)).toBe(expected));

  it("marks a link value without a full address", () => {
    expect([isBadLink(""), isBadLink("x.test"), isBadLink("MAILTO:a@x.test"), isBadLink(" https://x ")]).toEqual([
      false,
      true,
      false,
      false,
    ]);
  });
});

describe("empty drafts and sends", () => {
  it.each([
    ["nothing", {}, true],
    ["only the greeting line", { body: "Hi Ann Lee — " }, true],
    ["a blank body", { body: "  \n " }, true],
    ["a greeting with an em dash inside", { body: "Hi A—B — " }, false],
    ["the greeting and text", { body: "Hi Ann — thanks" }, false],
    [
      "the greeting and one attachment",
      {
        body: "Hi Ann — ",
        attachments: [
          {
            id: null,
            filename: "a.txt",
            contentType: "text/plain",
            sizeBytes: 1,
            localPath: null,
            uploadedAt: null,
            state: "ready",
            error: null,
          },
        ],
      },
      false,
    ],
    ["a recipient", { to: ["a@x.test"] }, false],
    ["a bcc", { bcc: ["a@x.test"] }, false],
    ["a subject", { subject: "x" }, false],
    ["a template", { templateId: "t1" }, false],
  ] as [string, Partial<Draft>, boolean][])("%s is empty: %s", (_what, fields, expected) =>
    expect(isEmptyDraft(draftOf(fields))).toBe(expected),
  );

  it("a send error lists its fields, else its message", () => {
    expect(sendErrorText({ ...envelope("invalid", "Bad"), fields: ["to", "subject"] })).toBe("to subject");
    expect(sendErrorText(envelope("invalid", "Bad"))).toBe("Bad");
  });

  it("send later offers tomorrow and Monday at 08:00", () => {
    const wednesday = new Date(2026, 2, 4, 10).getTime();
    expect(
      sendLaterChoices(wednesday).map((c) => [c.label, new Date(c.at).getDate(), new Date(c.at).getHours()]),
    ).toEqual([
      ["Tomorrow morning", 5, 8],
      ["Monday morning", 9, 8],
    ]);
    const monday = new Date(2026, 2, 9, 20).getTime();
    expect(sendLaterChoices(monday).map((c) => new Date(c.at).getDate())).toEqual([10, 16]);
  });
});
