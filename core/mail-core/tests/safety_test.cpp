// The reading view's safety decisions: attachments' link checks and file warnings, link warnings
// and the sender-check block.
#include "safety/safety.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kw_base/json.hpp"
#include "reading/reading.hpp"
#include "test_support.hpp"

namespace kw::safety {
namespace {

// ---- Compact descriptions, so a table row reads as the view it expects

std::string describe(const SafetySentence& s) {
  // The key comes first, then the args in braces and the phrases in brackets. An empty group
  // leaves no marks, so a sentence without values is its bare key. The pairs keep the order in
  // which the sentence holds them, and the expected strings below depend on that order.
  std::string out = s.key;
  if (!s.args.empty()) {
    std::vector<std::string> args;
    for (const auto& [name, value] : s.args) args.push_back(name + "=" + value);
    // In fmt a doubled brace prints one literal brace and the inner pair is the placeholder, so
    // the arg ext=.js comes out as {ext=.js}.
    out += fmt::format("{{{}}}", fmt::join(args, ","));
  }
  if (!s.phrases.empty()) {
    std::vector<std::string> phrases;
    for (const auto& [name, value] : s.phrases) phrases.push_back(name + "=" + value);
    out += fmt::format("[{}]", fmt::join(phrases, ","));
  }
  return out;
}

// "finding label | sentence | sentence" or "note: key"; "-" for none.
std::string describe(const std::optional<FileSafetyNote>& note) {
  // The dash stands for no warning at all, which keeps it apart from a note that is present but
  // has no text.
  if (!note) return "-";
  // A note without a finding is the quiet form: it must not be flagged and must carry neither
  // label nor sentences. A missing text prints as "?" so that the row fails with a readable
  // difference instead of reading an empty optional.
  if (!note->finding) {
    EXPECT_FALSE(note->flagged);
    EXPECT_FALSE(note->label);
    EXPECT_TRUE(note->sentences.empty());
    return "note: " + (note->note ? describe(*note->note) : "?");
  }
  // A finding must be flagged and must not carry the quiet note as well, so the two forms exclude
  // each other. These are EXPECT checks, so the description is still built and compared after one
  // of them fails.
  EXPECT_TRUE(note->flagged);
  EXPECT_FALSE(note->note);
  std::string out = *note->finding + " " + (note->label ? describe(*note->label) : "?");
  for (const auto& s : note->sentences) out += " | " + describe(s);
  return out;
}

// "state(reason)!" with hosts and ipHost; "-" for none.
std::string describe(const std::optional<PartCheckView>& view) {
  if (!view) return "-";
  // The flag and the state text say the same thing twice. Checking them here covers each view that
  // a test describes, without a column for it in the tables.
  EXPECT_EQ(view->flagged, view->state == "flagged");
  std::string out = view->state;
  if (view->reason) out += "(" + *view->reason + ")";
  // Hosts are joined by a comma without a blank, in the order of the view, so the expected strings
  // also check the order of the links.
  if (!view->hosts.empty()) out += " hosts=" + fmt::format("{}", fmt::join(view->hosts, ","));
  if (view->ip_host) out += " ip=" + *view->ip_host;
  return out;
}

// The starting point for the table rows: the kind that file_findings accepts, with the findings
// left at their defaults. Examined is a parameter because several findings count only for a file
// that was examined.
api::FileSafety file(bool examined) { return api::FileSafety{.kind = "file", .examined = examined}; }

// Each row turns one verdict into the finding shown. Several rows set two signs at once to show
// which wins: a script with a double extension is reported as double_extension, not as runnable,
// and a macro document under a wrong type as type_mismatch.
TEST(FileFindings, FindingsSentencesAndNotes) {
  struct Case {
    const char* name;
    std::optional<api::FileSafety> verdict;
    std::string expected;
  };
  // The verdict is taken by value, so each row changes its own copy and can start from a fresh
  // file(...) value.
  auto with = [](api::FileSafety f, auto change) {
    change(f);
    return std::optional(f);
  };
  // Two rows share this text because a double extension is reported whether or not the file was
  // examined. The second row only adds the sentence fileSafety.notExamined at the end.
  const std::string double_js =
      "double_extension fileSafety.label.script | fileSafety.double.looks | "
      "fileSafety.double.real{ext=.js}[runs=fileSafety.runs.default,what=fileSafety.kind.script]";
  // The archive holds a program and is locked too, so the contents decide the finding and the lock
  // adds only a last sentence. The rows copy it into their verdict, so the row that resets
  // runnable_kind and encrypted leaves this constant as it is.
  const api::FileArchive archive{.listed = true,
                                 .entries = 4,
                                 .runnable = "photos.jpg.exe",
                                 .runnable_kind = "windows_program",
                                 .encrypted = true};
  // The fallbacks sit next to the plain cases. The unknown kind "weird" uses the words for a
  // program, an empty extension gives fileSafety.runnable.plain instead of a bare dot, and a kind
  // of "File" gives nothing because the comparison respects case. A mismatch or an archive's
  // contents count only when examined is true.
  const std::vector<Case> cases = {
      {"double extension",
       with(file(true), [](auto& f) { f.runnable = "script", f.extension = "js", f.double_extension = true; }),
       double_js},
      {"double extension, not examined",
       with(file(false), [](auto& f) { f.runnable = "script", f.extension = "js", f.double_extension = true; }),
       double_js + " | fileSafety.notExamined"},
      {"a name trick", with(file(true), [](auto& f) { f.runnable = "shortcut", f.name_trick = true; }),
       "double_extension fileSafety.label.shortcut | fileSafety.double.hidden | "
       "fileSafety.double.real{ext=}[runs=fileSafety.runs.default,what=fileSafety.kind.shortcut]"},
      {"runnable of an unknown kind", with(file(true), [](auto& f) { f.runnable = "weird", f.extension = "bin"; }),
       "runnable fileSafety.label.program | "
       "fileSafety.runnable.ext{ext=.bin}[runs=fileSafety.runs.default,what=fileSafety.kind.program]"},
      {"a web page without extension", with(file(true), [](auto& f) { f.runnable = "web_page", f.extension = ""; }),
       "runnable fileSafety.label.web_page | "
       "fileSafety.runnable.plain[runs=fileSafety.runs.web_page,what=fileSafety.kind.web_page]"},
      {"an empty runnable runs nothing", with(file(true), [](auto& f) { f.runnable = ""; }), "-"},
      {"a macro document posing as another type",
       with(file(true), [](auto& f) { f.runnable = "macro_document", f.extension = "docx", f.type_mismatch = true; }),
       "type_mismatch fileSafety.label.macro_document | fileSafety.mismatch.macro{ext=.docx} | "
       "fileSafety.runs.macro_document"},
      {"a mismatch with an extension", with(file(true), [](auto& f) { f.extension = "pdf", f.type_mismatch = true; }),
       "type_mismatch fileSafety.label.archive | fileSafety.mismatch.named{ext=.pdf}[what=fileSafety.kind.program] | "
       "fileSafety.runs.default"},
      {"a mismatch without one", with(file(true), [](auto& f) { f.type_mismatch = true; }),
       "type_mismatch fileSafety.label.archive | fileSafety.mismatch.document[what=fileSafety.kind.program] | "
       "fileSafety.runs.default"},
      {"a mismatch not examined counts for nothing", with(file(false), [](auto& f) { f.type_mismatch = true; }), "-"},
      {"an archive with a program, locked", with(file(true), [&](auto& f) { f.archive = archive; }),
       "archive_runnable fileSafety.label.archive | "
       "fileSafety.archive.contains{entry=photos.jpg.exe}[what=fileSafety.kind.windows_program] | "
       "fileSafety.archive.alsoLocked"},
      {"an archive's program of an unknown kind",
       with(file(true),
            [&](auto& f) { f.archive = archive, f.archive->runnable_kind.reset(), f.archive->encrypted = false; }),
       "archive_runnable fileSafety.label.archive | "
       "fileSafety.archive.contains{entry=photos.jpg.exe}[what=fileSafety.kind.program]"},
      {"an archive's program, not examined", with(file(false), [&](auto& f) { f.archive = archive; }), "-"},
      {"a locked archive",
       with(file(true), [](auto& f) { f.archive = api::FileArchive{.listed = true, .encrypted = true}; }),
       "archive_locked fileSafety.label.archive | fileSafety.archive.locked"},
      {"an archive not listed", with(file(true), [](auto& f) { f.archive = api::FileArchive{}; }),
       "note: fileSafety.note.archiveUnlisted"},
      {"not examined: too large", with(file(false), [](auto& f) { f.reason = "too_large"; }), "-"},
      {"not examined: limit", with(file(false), [](auto& f) { f.reason = "limit"; }), "note: fileSafety.note.limit"},
      {"not examined: failed", with(file(false), [](auto& f) { f.reason = "failed"; }), "note: fileSafety.note.failed"},
      {"nothing found", file(true), "-"},
      {"another kind of check", with(file(true), [](auto& f) { f.kind = "File", f.runnable = "script"; }), "-"},
      {"no check", std::nullopt, "-"},
  };
  for (const auto& c : cases) {
    // The same verdict goes in twice, so the second check shows that the flag alone silences the
    // findings, also for the rows that warn here.
    EXPECT_EQ(describe(file_findings(c.verdict, true)), c.expected) << c.name;
    EXPECT_EQ(file_findings(c.verdict, false), std::nullopt) << c.name;  // the user's own message
  }
}

// The kind becomes part of a text key, so a value outside the list must not pass through. Absent,
// empty and wrongly cased names all become "program".
TEST(FileFindings, KindNamesAndRunsKeys) {
  // The loop runs over the program's own list, so a kind added to FILE_KINDS is checked here
  // without a change to the test.
  for (const std::string_view kind : FILE_KINDS) EXPECT_EQ(file_kind_name(kind), kind);
  EXPECT_EQ(file_kind_name(std::nullopt), "program");
  EXPECT_EQ(file_kind_name("Script"), "program");
  EXPECT_EQ(file_kind_name(""), "program");
  // Web pages, SVG images and macro documents have their own sentence about what opening them
  // does. Script and program stand here for the kinds that share the default one.
  const std::pair<const char*, const char*> runs[] = {
      {"web_page", "fileSafety.runs.web_page"},
      {"svg_image", "fileSafety.runs.svg_image"},
      {"macro_document", "fileSafety.runs.macro_document"},
      {"script", "fileSafety.runs.default"},
      {"program", "fileSafety.runs.default"},
  };
  for (const auto& [kind, key] : runs) EXPECT_EQ(runs_key(kind), key) << kind;
}

// The rows cover when a PDF check is shown and in which state. A part counts as a PDF by its type,
// whatever the case, blanks or parameters, or by a name ending in .pdf; "application/pdfx" with
// "a.pdf.txt" is neither. Without a verdict such a part is unchecked(none). A file check that
// finds a type mismatch takes the link check's place.
TEST(AttachmentView, LinkCheckStates) {
  struct Case {
    const char* name;
    std::string content_type, filename;
    std::optional<api::PartSafety> check;
    std::optional<api::FileSafety> file;
    std::string expected;
  };
  // The baseline of a finished check: 3 of 3 pages read and no links, which shows nothing.
  // Lowering pages_read to 2 is enough to turn it into "partial".
  const api::PartSafety read_whole{.kind = "pdf", .examined = true, .pages = 3, .pages_read = 3};
  auto with = [](api::PartSafety s, auto change) {
    change(s);
    return std::optional(s);
  };
  const std::vector<api::PartLink> links = {
      {.href = "https://a.example/x"},
      {.href = "https://b.example/y", .host = ""},
      {.href = "http://192.0.2.8:80/", .host = "192.0.2.8:80"},
      {.href = "http://[2001:db8::1]/", .host = "2001:db8::1"},
      {.href = "http://192.0.2.7/", .host = "192.0.2.7"},
      {.href = ""},
  };
  // The length 15 is 9 characters of address, one zero byte and the 5 of ".evil". Without it the
  // string would end at the zero byte and the host would look like a plain address. The expected
  // text counts its length the same way: 12 for "links hosts=" plus 15 gives 27.
  const std::vector<api::PartLink> hidden_tail = {{.href = "h", .host = std::string("192.0.2.9\0.evil", 15)}};
  // A flagged sign outranks the plain "links" state. Active content or a picture with a link flags
  // the part even when the verdict lists no link. The row for a.html shows that a verdict on a
  // part that is not a PDF is shown as well.
  const std::vector<Case> cases = {
      {"PDF by type, no check", "Application/PDF; x=y", "a.bin", std::nullopt, std::nullopt, "unchecked(none)"},
      {"PDF by type, blanks", " application/pdf ;x", "a.bin", std::nullopt, std::nullopt, "unchecked(none)"},
      {"PDF by name", "application/octet-stream", "REPORT.PDF", std::nullopt, std::nullopt, "unchecked(none)"},
      {"not a PDF", "application/pdfx", "a.pdf.txt", std::nullopt, std::nullopt, "-"},
      {"PDF whose file check finds a mismatch", "application/pdf", "a.pdf", std::nullopt,
       api::FileSafety{.kind = "file", .examined = true, .type_mismatch = true}, "-"},
      {"not examined", "application/pdf", "a.pdf", api::PartSafety{.kind = "pdf"}, std::nullopt, "unchecked(failed)"},
      {"not examined, with a reason", "application/pdf", "a.pdf", api::PartSafety{.reason = "encrypted"}, std::nullopt,
       "unchecked(encrypted)"},
      {"read whole without links", "application/pdf", "a.pdf", read_whole, std::nullopt, "-"},
      {"read in part without links", "application/pdf", "a.pdf", with(read_whole, [](auto& s) { s.pages_read = 2; }),
       std::nullopt, "partial"},
      {"a raw IP link", "application/pdf", "a.pdf",
       with(read_whole,
            [](auto& s) {
              // The flagged state comes from raw_ip_link, not from the look of the host. The row
              // with six links holds numeric hosts without this flag and stays at "links".
              s.link_count = 1, s.raw_ip_link = true;
              s.links = {{.href = "http://192.0.2.7/", .host = "192.0.2.7"}};
            }),
       std::nullopt, "flagged hosts=192.0.2.7 ip=192.0.2.7"},
      {"active content", "application/pdf", "a.pdf", with(read_whole, [](auto& s) { s.active_content = {"js"}; }),
       std::nullopt, "flagged"},
      {"a picture with a link", "application/pdf", "a.pdf",
       with(read_whole, [](auto& s) { s.picture_with_link = true; }), std::nullopt, "flagged"},
      {"links: hosts, else hrefs, and the first numeric host", "application/pdf", "a.pdf",
       with(read_whole,
            [&](auto& s) {
              // The count matches the six entries given, of which four reach the host list.
              s.link_count = 6;
              s.links = links;
            }),
       std::nullopt, "links hosts=https://a.example/x,192.0.2.8:80,2001:db8::1,192.0.2.7 ip=2001:db8::1"},
      {"a check on another type", "text/html", "a.html", with(read_whole, [](auto& s) { s.link_count = 1; }),
       std::nullopt, "links"},
      {"a numeric host with a hidden tail", "application/pdf", "a.pdf",
       with(read_whole,
            [&](auto& s) {
              // One link is enough for the state "links". The host is shown with its zero byte and
              // its tail, but no ip is reported, because the whole string has to be an address.
              s.link_count = 1;
              s.links = hidden_tail;
            }),
       std::nullopt, std::string("links hosts=192.0.2.9\0.evil", 27)},
  };
  for (const auto& c : cases) {
    // The verdict must be found by part id. An unrelated part comes before the right one and a
    // second part with the same id after it, so a lookup by position or one that takes the last
    // match would lose the row's verdict.
    api::MessageDetail detail;
    detail.attachments.push_back({.id = "other", .filename = "x", .content_type = "x", .size_bytes = 0});
    detail.attachments.push_back(
        {.id = "p", .filename = c.filename, .content_type = c.content_type, .safety = c.check, .file_safety = c.file});
    detail.attachments.push_back({.id = "p", .filename = "later.pdf", .content_type = "application/pdf"});
    // The view is made from two sources: name, type and size come from the stored row, the
    // verdicts from the message detail.
    const PartRow row{.part_id = "p", .filename = c.filename, .content_type = c.content_type, .size_bytes = 7};
    const AttachmentSafetyView view = attachment_view(row, &detail, true);
    EXPECT_EQ(describe(view.safety), c.expected) << c.name;
    // The file warning must be the same as what file_findings makes of the verdict, so its texts
    // are tested once, in the FileFindings table.
    EXPECT_EQ(view.file, file_findings(c.file, true)) << c.name;
    // A message the user sent: neither warning.
    const AttachmentSafetyView own = attachment_view(row, &detail, false);
    // The last argument silences both warnings, also for a PDF that has no verdict and would
    // otherwise show as unchecked.
    EXPECT_EQ(own.safety, std::nullopt) << c.name;
    EXPECT_EQ(own.file, std::nullopt) << c.name;
  }
}

TEST(AttachmentView, RowFieldsAndTheCachedFile) {
  test::TempDir dir;
  // The file really exists in the temporary folder, because the cached flag depends on the file
  // and not only on the path in the row.
  test::write_file(dir / "part.pdf", "%PDF");
  PartRow row{.part_id = "p",
              .filename = "part.pdf",
              .content_type = "application/pdf",
              .size_bytes = 4,
              .cached_path = (dir / "part.pdf").string()};
  // A null detail is allowed. The row's own fields are still filled in, and its PDF type still
  // gives the unchecked state.
  AttachmentSafetyView view = attachment_view(row, nullptr, true);
  EXPECT_EQ(view.id, "p");
  EXPECT_EQ(view.filename, "part.pdf");
  EXPECT_EQ(view.content_type, "application/pdf");
  EXPECT_EQ(view.size_bytes, 4u);
  EXPECT_TRUE(view.cached);
  EXPECT_EQ(describe(view.safety), "unchecked(none)");  // no detail: no verdicts
  EXPECT_EQ(view.file, std::nullopt);
  // This path is recorded, but no file was written there, so the part must not count as cached.
  // The row without a path below must give the same answer.
  row.cached_path = (dir / "gone.pdf").string();
  EXPECT_FALSE(attachment_view(row, nullptr, true).cached);
  row.cached_path.reset();
  EXPECT_FALSE(attachment_view(row, nullptr, true).cached);
}

// ---- Link warnings

api::SafetyFinding mismatch(std::string href, std::string shown = "bank.example", std::string target = "evil.example") {
  // The defaults describe a link that shows bank.example and leads to evil.example, so a test
  // names only the parts that matter to it.
  return {
      .code = "link_text_mismatch", .href = std::move(href), .shown = std::move(shown), .target = std::move(target)};
}

// Warnings are looked up by the address as a browser writes it, so the key must match that form:
// scheme and host in lower case, port 443 dropped for https, "login/.." resolved, quotes as %22
// and ä as punycode.
TEST(LinkWarnings, OnePerAddressWithTheBrowsersKey) {
  // Three of these eight findings become warnings. The second is the first again once its blanks
  // are trimmed, the fifth is blank, the sixth has no target, the seventh has its code in the
  // wrong case and the eighth is of another kind.
  const api::MessageSafety safety{
      .level = "warning",
      .findings = {mismatch("  HTTPS://Evil.Example:443/login/../signin?u=me&t=\"x\""),
                   mismatch("HTTPS://Evil.Example:443/login/../signin?u=me&t=\"x\"\n", "other", "other"),
                   mismatch("https://bänk.example/", "bank.example", "xn--bnk-qla.example"),
                   mismatch("not a url", "a", "b"),
                   mismatch(" \t "),
                   {.code = "link_text_mismatch", .href = "https://unseen.example/", .shown = "bank.example"},
                   {.code = "Link_text_mismatch", .href = "https://case.example/", .shown = "s", .target = "t"},
                   {.code = "tracking_pixel", .count = 3}},
      .total = 12,
  };
  const auto view = link_warnings(safety);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->level, "warning");
  // Of two findings for one address the first wins, so the shown text is "bank.example" and not
  // "other". The href keeps its spelling apart from the trimmed blanks, and an href that is no URL
  // serves as its own key.
  const std::vector<LinkWarning> expected = {
      {"HTTPS://Evil.Example:443/login/../signin?u=me&t=\"x\"", "https://evil.example/signin?u=me&t=%22x%22",
       "bank.example", "evil.example", false},
      {"https://bänk.example/", "https://xn--bnk-qla.example/", "bank.example", "xn--bnk-qla.example", false},
      {"not a url", "not a url", "a", "b", false},
  };
  EXPECT_EQ(view->links, expected);
  EXPECT_EQ(view->more_links, 4u);  // 12 counted, 8 listed
}

// The number of further links is the total minus the findings listed, held between 0 and 10000.
TEST(LinkWarnings, FurtherLinksCappedAddressesAndNoVerdict) {
  // Reading through the optional is fine here because a verdict is passed in each time; only a
  // missing verdict gives no view.
  auto more = [](std::uint32_t total, std::vector<api::SafetyFinding> findings) {
    return link_warnings(api::MessageSafety{.level = "l", .findings = std::move(findings), .total = total})->more_links;
  };
  // A finding that yields no warning still counts as listed, so it lowers the number of further
  // links.
  const api::SafetyFinding other{.code = "tracking_pixel"};
  EXPECT_EQ(more(12, {mismatch("https://a/"), other, other}), 9u);
  // With 3 findings listed, a total of 2 must give 0. The total is unsigned, so a plain
  // subtraction would wrap to a huge number.
  EXPECT_EQ(more(2, {mismatch("https://a/"), other, other}), 0u);
  EXPECT_EQ(more(5, {mismatch("https://a/"), other, other}), 2u);
  // 25000 minus 3 would be 24997, which is cut to the upper limit of 10000.
  EXPECT_EQ(more(25000, {mismatch("https://a/"), other, other}), 10000u);
  EXPECT_EQ(more(12, {other, other}), 0u);  // no warning, no further links

  // A verdict without findings still gives a view, with an empty list. That differs from no
  // verdict, which gives no view.
  const auto none = link_warnings(api::MessageSafety{.level = "ok", .total = 40});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->links.empty());
  EXPECT_EQ(link_warnings(std::nullopt), std::nullopt);

  // The call at(0) throws when the finding gave no warning, so such a case fails the test instead
  // of reading past the end.
  auto capped = [](const std::string& href) {
    return link_warnings(api::MessageSafety{.findings = {mismatch(href)}})->links.at(0).capped;
  };
  // The head is 18 characters long, so 2030 more make 2048, which counts as capped, and 2029 make
  // 2047, which does not.
  const std::string head = "https://a.example/";
  EXPECT_TRUE(capped(head + std::string(2048 - head.size(), 'x')));
  EXPECT_FALSE(capped(head + std::string(2047 - head.size(), 'x')));
  std::string emoji;  // two UTF-16 units each
  // Each emoji is 4 bytes in UTF-8, so 1024 of them are 4096 bytes but 2048 UTF-16 units. Taking
  // one away leaves 2046 units in 4092 bytes, and that must not count as capped: the limit is in
  // units, not bytes.
  for (int i = 0; i < 1024; ++i) emoji += "\xf0\x9f\x98\x80";
  EXPECT_TRUE(capped(emoji));
  EXPECT_FALSE(capped(emoji.substr(4)));
  EXPECT_FALSE(capped(std::string(2047, 'x') + "  "));  // counted after trimming
}

// The fixtures' verdicts as the reading view shows them.
TEST(FixtureViews, EachFixtureShowsItsWarning) {
  // A fixture that cannot be read or parsed marks the test as failed, then an empty detail is
  // returned so that the lambda still has a value to give back.
  auto detail_of = [](const std::string& name) {
    auto value = json::parse(test::read_file(std::filesystem::path(KW_DETAIL_FIXTURES) / (name + ".json")));
    EXPECT_TRUE(value) << name;
    auto detail = api::MessageDetail::deserialize(value.value_or(nullptr));
    EXPECT_TRUE(detail) << name;
    return detail.value_or(api::MessageDetail{});
  };
  // The row is filled by position, so it depends on the order of the fields in PartRow. The last
  // value, the cached path, stays empty.
  auto view_of = [](const api::MessageDetail& detail, std::size_t i) {
    const auto& a = detail.attachments.at(i);
    return attachment_view({a.id, a.filename, a.content_type, a.size_bytes, std::nullopt}, &detail, true);
  };

  const auto pdf = detail_of("pdf_link_check");
  const auto invoice = view_of(pdf, 0);
  // The second entry is a whole address instead of a host, the same mix of hosts and hrefs as in
  // the table for LinkCheckStates.
  EXPECT_EQ(describe(invoice.safety), "flagged hosts=192.0.2.7,https://pay.supplier.example/invoice/031 ip=192.0.2.7");
  EXPECT_EQ(invoice.file, std::nullopt);
  EXPECT_EQ(describe(view_of(pdf, 1).safety), "unchecked(none)");
  EXPECT_EQ(describe(view_of(detail_of("csv"), 0).file), "-");
  EXPECT_EQ(describe(view_of(detail_of("archive_program"), 0).file),
            "archive_runnable fileSafety.label.archive | "
            "fileSafety.archive.contains{entry=photos.jpg.exe}[what=fileSafety.kind.windows_program] | "
            "fileSafety.archive.alsoLocked");
  // The view is read without a check, so these fixtures must keep their authentication block.
  EXPECT_EQ(reading::sender_check_view(detail_of("dmarc_fail"))->fail_chip, "DMARC fail");
  EXPECT_EQ(reading::sender_check_view(detail_of("archive_program"))->fail_chip, "DKIM fail");
  EXPECT_TRUE(reading::sender_check_view(detail_of("newsletter"))->ok);

  const auto links = link_warnings(detail_of("link_mismatch").safety);
  ASSERT_TRUE(links);
  // The size is an ASSERT because the next lines read the entries by index.
  ASSERT_EQ(links->links.size(), 2u);
  EXPECT_EQ(links->links[0].key, "https://evil.example/signin?u=me&t=%22x%22");
  EXPECT_EQ(links->links[1].key, "https://xn--bnk-qla.example/");
  EXPECT_EQ(links->more_links, 7u);
}

}  // namespace
}  // namespace kw::safety

namespace kw::reading {
namespace {

// One chip is shown even when several checks fail. DMARC comes before DKIM in the first row, SPF
// before DKIM and spam in the second, and DKIM before spam in the third.
TEST(SenderChecks, TheChipInOrderAndExactlyFail) {
  using V = std::optional<std::string>;
  struct Case {
    V spf, dkim, dmarc, spam;
    V chip;
  };
  // Case does not matter, but the whole value must be "fail". A blank before or after it, "failed"
  // and "softfail" all give no chip.
  const Case cases[] = {
      {"pass", "fail", "Fail", "pass", "DMARC fail"},
      {"FAIL", "fail", "pass", "fail", "SPF fail"},
      {"pass", "fAiL", std::nullopt, "fail", "DKIM fail"},
      {std::nullopt, std::nullopt, std::nullopt, "FAIL", "Spam"},
      {"FAIL ", "failed", " fail", "softfail", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  // Rows are named by their expected chip, with a dash for the ones that expect none.
  for (const auto& c : cases) EXPECT_EQ(auth_fail_chip(c.spf, c.dkim, c.dmarc, c.spam), c.chip) << c.chip.value_or("-");
}

// A failing check picks the note first, and the summary matters only when none failed. So a
// summary of "passed" together with a DKIM or spam failure still gives the failure's note and ok
// stays false.
TEST(SenderChecks, TheSixNotes) {
  struct Case {
    api::Authentication auth;
    SenderCheckView view;
  };
  // The summary is handed on as it came, but only the exact word "passed" counts as a pass.
  // "Passed" gets the note that not every check could confirm the message.
  const Case cases[] = {
      {{.spf = "pass", .summary = "passed"}, {"passed", "SPF, DKIM and DMARC passed", std::nullopt, true}},
      {{.summary = "Passed"}, {"Passed", "Not every sender check could confirm this message", std::nullopt, false}},
      {{.spf = "fail", .summary = "failed"},
       {"failed", "The server that sent this is not allowed to send for the domain (SPF failed)", "SPF fail", false}},
      {{.dkim = "fail", .summary = "passed"},
       {"passed", "The message's signature did not verify (DKIM failed)", "DKIM fail", false}},
      {{.dmarc = "FAIL", .summary = "x"},
       {"x", "The sender's domain did not authorise this message (DMARC failed)", "DMARC fail", false}},
      {{.spam = "fail", .summary = "passed"}, {"passed", "Marked as spam by the receiving check", "Spam", false}},
  };
  for (const auto& c : cases) {
    api::MessageDetail detail;
    detail.authentication = c.auth;
    EXPECT_EQ(sender_check_view(detail), c.view) << c.view.note;
  }
  // A message without authentication results has no block at all, rather than one that says
  // nothing was confirmed.
  EXPECT_EQ(sender_check_view(api::MessageDetail{}), std::nullopt);
}

}  // namespace
}  // namespace kw::reading
