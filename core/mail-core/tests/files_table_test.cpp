/*
 * Checks the path from a file's bytes to a table preview. The kind is told from type and name,
 * then the content's own signature may overrule it, and the matching reader for delimited text,
 * XLSX or ODS fills sheets of text cells. Zip containers are screened before they are read. The
 * limits on file size, sheets, rows, columns, cell length, text per workbook and parser memory are
 * each tried at or beyond their edge. Going past a display limit shortens the preview and sets a
 * flag, while malformed or oversized input gives a refusal code.
 */
#include "files_table/files_table.hpp"

#include <xlsxwriter.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files_table/files_table_internal.hpp"
#include "files_table_inputs.hpp"
#include "test_support.hpp"

namespace kw::files_table {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using fuzz::zip_of;
using fuzz::ZipEntries;

std::string repeat(std::string_view text, std::size_t n) {
  std::string out;
  out.reserve(text.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

// Takes the first list by value and grows that copy, so the callers' lists stay unchanged.
template <class T>
std::vector<T> concat(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Folds success and failure into one text, "ok" or the error code, so a table of cases can hold a
// single expected string.
std::string code_of(const Result<TablePreview>& result) { return result ? std::string("ok") : result.error().code; }

// ---- Kind ---------------------------------------------------------------------------------------

TEST(DetectKind, FirstMatchingRowDecides) {
  // Tab-separated files carry their delimiter with the kind. Comma-separated ones carry none,
  // which leaves the choice to the vote over the first line.
  const std::optional<TableKind> tsv = TableKind{TableKind::Type::Delimited, '\t'};
  const std::optional<TableKind> csv = TableKind{TableKind::Type::Delimited, std::nullopt};
  const std::optional<TableKind> zip = TableKind{TableKind::Type::ZipWorkbook, std::nullopt};
  const std::optional<TableKind> xls = TableKind{TableKind::Type::LegacyXls, std::nullopt};
  struct Case {
    const char* type;
    const char* name;
    std::optional<TableKind> kind;
  };
  // Neither type nor name simply wins; the order of the rules does. The tab type beats the name
  // "a.csv", yet the name "a.TSV" beats the type "text/csv". The name "a.xls" beats the
  // OpenDocument type, which decides only when the name says nothing. Types must match exactly, so
  // a charset suffix or upper case finds no rule, while extensions match in any case. A name needs
  // the dot: ".csv" counts and "csv" does not.
  const Case cases[] = {
      {"text/tab-separated-values", "a.csv", tsv},
      {"text/csv", "a.TSV", tsv},
      {"application/csv", "a.xlsx", csv},
      {"application/vnd.ms-excel", "a.CSV", csv},
      {"application/vnd.ms-excel", "a.xlsm", zip},
      {"application/vnd.ms-excel.sheet.macroenabled.12", "a.xls", zip},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "", zip},
      {"application/vnd.oasis.opendocument.spreadsheet", "a.xls", xls},
      {"application/vnd.ms-excel", "a.ods", xls},
      {"application/vnd.oasis.opendocument.spreadsheet", "report", zip},
      {"", "archive.tar.ods", zip},
      {"", ".csv", csv},
      {"text/csv; charset=utf-8", "notes.txt", std::nullopt},
      {"TEXT/CSV", "", std::nullopt},
      {"", "csv", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " | " + c.name);
    EXPECT_EQ(detect_kind(c.type, c.name), c.kind);
  }
}

// ---- CSV and TSV --------------------------------------------------------------------------------

TEST(ChooseDelimiter, FirstLineVotesAndTiesGoToTheLater) {
  // In "a,b;c" both marks occur once and the semicolon wins as the later one; a tab wins over both
  // in the same way. With no mark at all the comma is used. Lines after the first have no say, so
  // two commas beat one semicolon there whatever follows. Quotes are not looked at: the semicolon
  // inside "a;b" still counts and ties with the comma.
  const std::pair<const char*, char> cases[] = {
      {"a;b;c", ';'},     {"a,b;c", ';'},
      {"a,b;c\td", '\t'}, {"abc", ','},
      {"", ','},          {"a,b,c;d\nx;y;z;w;v", ','},
      {"\"a;b\",c", ';'}, {"a\tb,c,d\r\n;;;;", ','},
  };
  for (const auto& [text, delimiter] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(choose_delimiter(text), delimiter);
  }
}

TEST(ReadDelimited, Cases) {
  struct Case {
    const char* what;
    std::string bytes;
    // A given hint is used as the delimiter without a vote; an empty one lets the first line
    // decide.
    std::optional<char> hint;
    Rows rows;
    bool truncated = false;
  };
  // These 600 characters take 1200 bytes, so the case tells a limit of 500 characters from one of
  // 500 bytes.
  const std::string long_cell = repeat("\xC3\xA9", 600);  // 600 two-byte characters
  // A malformed sequence never fails the read. Three bytes of an unfinished four-byte character
  // become one replacement mark, while an encoded surrogate becomes three, one for each byte. A
  // quote has meaning only at the start of a cell, and text after the closing quote is appended to
  // it. Line breaks inside quotes turn into spaces, two for CR LF. An empty line is a row with one
  // empty cell, but an empty file has no rows.
  const Case cases[] = {
      {"byte-order mark stripped",
       "\xEF\xBB\xBF"
       "a,b",
       {},
       {{"a", "b"}}},
      {"doubled byte-order mark",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "a",
       {},
       {{"a"}}},
      {"invalid UTF-8 as U+FFFD", "a\xFF,\xE2\x82", {}, {{"a\xEF\xBF\xBD", "\xEF\xBF\xBD"}}},
      {"maximal subparts", "\xF0\x9F\x98,\xED\xA0\x80", {}, {{"\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"doubled quote inside quotes", "\"x\"\"y\"", {}, {{"x\"y"}}},
      {"quote after text stays", "ab\"c", {}, {{"ab\"c"}}},
      {"text after a closing quote", "\"ab\"cd", {}, {{"abcd"}}},
      {"delimiter and breaks inside quotes", "\"a,b\nc\r\nd\",e", {}, {{"a,b c  d", "e"}}},
      {"open quote keeps what it gathered", "a,\"b,c", {}, {{"a", "b,c"}}},
      {"empty quoted cell", "\"\",x", {}, {{"", "x"}}},
      {"CR LF lines", "a,b\r\nc,d\r\n", {}, {{"a", "b"}, {"c", "d"}}},
      {"lone CR ends a line", "a\rb", {}, {{"a"}, {"b"}}},
      {"empty middle line", "a\n\nb", {}, {{"a"}, {""}, {"b"}}},
      {"empty file", "", {}, {}},
      {"trailing delimiter", "a,\n", {}, {{"a", ""}}},
      {"semicolon voted", "a;b,c;d\n1;2", {}, {{"a", "b,c", "d"}, {"1", "2"}}},
      {"tab hint over the vote", "a,b\tc", '\t', {{"a,b", "c"}}},
      {"quotes work in TSV", "\"a\tb\"\tc", '\t', {{"a\tb", "c"}}},
      {"600 characters cut to 500", long_cell, {}, {{repeat("\xC3\xA9", 500) + "\u2026"}}},
      {"60 fields keep 50", repeat("x,", 59) + "x", {}, {Rows::value_type(50, "x")}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SheetTable sheet = read_delimited(c.bytes, c.hint);
    EXPECT_EQ(sheet.name, "");
    EXPECT_EQ(sheet.rows, c.rows);
    EXPECT_EQ(sheet.truncated, c.truncated);
  }
}

TEST(ReadDelimited, ThousandRowLimit) {
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t rows;
    bool truncated;
  };
  // A line break at the very end does not open another row, so 1000 closed lines fit exactly. In
  // the last case there are also exactly 1000 rows; the flag comes from the first one alone, whose
  // 61 fields are cut to 50, and must not be reset when the reading ends.
  const Case cases[] = {
      {"exactly 1000 lines ending in a line feed", repeat("a\n", 1000), 1000, false},
      {"1000 lines, the last without a break", repeat("a\n", 999) + "a", 1000, false},
      {"1000 lines ending in CR LF", repeat("a\r\n", 1000), 1000, false},
      {"1001 lines", repeat("a\n", 1001), 1000, true},
      {"a wide row survives the stop", repeat("x,", 60) + "\n" + repeat("a\n", 999), 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SheetTable sheet = read_delimited(c.bytes, std::nullopt);
    EXPECT_EQ(sheet.rows.size(), c.rows);
    EXPECT_EQ(sheet.truncated, c.truncated);
  }
}

TEST(ClipCell, LineBreaksAndLength) {
  // Each break character is replaced by one space, so CR LF leaves two and the text keeps its
  // length.
  EXPECT_EQ(clip_cell("a\r\nb\nc\rd"), "a  b c d");
  EXPECT_EQ(clip_cell(repeat("x", 500)), repeat("x", 500));
  // The mark for a cut is added after the 500 kept characters, so a clipped cell is 501 characters
  // long.
  EXPECT_EQ(clip_cell(repeat("x", 501)), repeat("x", 500) + "\u2026");
  // Each of these characters takes four bytes and still counts as one; a cut by bytes could split
  // one in the middle.
  EXPECT_EQ(clip_cell(repeat("\xF0\x9F\x98\x80", 501)), repeat("\xF0\x9F\x98\x80", 500) + "\u2026");
}

// ---- The table step -----------------------------------------------------------------------------

TEST(BuildTable, SizeLimitIsExactlyEightMebibytes) {
  // Each line is four bytes long, so the number of lines is a quarter of the limit; the next check
  // makes sure the division left nothing over. The file then has far more lines than the 1000 rows
  // that are shown.
  std::string bytes = repeat("a,b\n", MAX_FILE_BYTES / 4);
  ASSERT_EQ(bytes.size(), MAX_FILE_BYTES);
  const auto exact = build_table(bytes, "text/csv", "big.csv");
  ASSERT_TRUE(exact) << exact.error().code;
  EXPECT_EQ(exact->sheets.at(0).rows.size(), 1000u);
  // One byte more is enough to cross the limit, which itself is still allowed.
  bytes += "x";
  EXPECT_EQ(code_of(build_table(bytes, "text/csv", "big.csv")), "file_too_large");
  // No kind is told before the size.
  EXPECT_EQ(code_of(build_table(bytes, "", "big.bin")), "file_no_table");
}

TEST(BuildTable, ContentDecidesOverTheName) {
  const std::string xlsx = zip_of({
      {"xl/workbook.xml", R"(<workbook><sheets><sheet name="Only" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml",
       R"(<worksheet><sheetData><row r="1"><c r="A1"><v>7</v></c></row></sheetData></worksheet>)"},
  });
  const std::string compound = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + repeat("\0", 504);
  // The binary workbook is recognized by its "xl/workbook.bin" entry and gets "file_no_table", the
  // code for a format that is not shown, and not "file_unreadable".
  const std::string xlsb = zip_of({{"xl/workbook.bin", "binary"}, {"[Content_Types].xml", "<Types/>"}});
  const std::string unknown = zip_of({{"readme.txt", "hello"}});
  // An archive without entries is just its end record: the four-byte signature and 18 zero bytes,
  // 22 in all.
  const std::string empty_zip = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  struct Case {
    const char* what;
    std::string bytes;
    const char* name;
    const char* type;
    std::string code;
  };
  // A workbook is read as one whatever it is called. Without a known signature the name decides
  // how the refusal reads: plain text named ".xlsx" is a workbook that could not be read, while
  // the same text named ".xls" is a format not shown. A zip signature outranks the name "a.csv",
  // so garbage after it is refused and not shown as text.
  const Case cases[] = {
      {"xlsx bytes named csv", xlsx, "data.csv", "text/csv", "ok"},
      {"xlsx bytes named xls", xlsx, "data.xls", "", "ok"},
      {"compound document named xls", compound, "old.xls", "", "file_no_table"},
      {"compound document named xlsx", compound, "locked.xlsx", "", "file_no_table"},
      {"compound document named csv", compound, "odd.csv", "", "file_no_table"},
      {"xlsb container", xlsb, "book.xlsb", "application/vnd.ms-excel.sheet.macroenabled.12", "file_no_table"},
      {"zip of something else", unknown, "book.xlsx", "", "file_unreadable"},
      {"zip without entries", empty_zip, "book.ods", "", "file_unreadable"},
      {"plain text named xlsx", "a,b\n", "book.xlsx", "", "file_unreadable"},
      {"plain text named xls", "a,b\n", "book.xls", "", "file_no_table"},
      {"plain text of no kind", "a,b\n", "notes.txt", "text/plain", "file_no_table"},
      {"zip signature without an archive", "PK\x03\x04garbage", "a.csv", "", "file_unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = build_table(c.bytes, c.type, c.name);
    EXPECT_EQ(code_of(result), c.code);
    if (!result) {
      // Each failure here must be a refusal and not some other kind of error.
      EXPECT_EQ(result.error().kind, ErrorKind::Refused);
    }
  }
  const auto read = build_table(xlsx, "", "data.csv");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->sheets.at(0).name, "Only");
  EXPECT_EQ(read->sheets.at(0).rows, (Rows{{"7"}}));
}

TEST(BuildTable, RefusalTexts) {
  EXPECT_EQ(no_table().message, "This file can't be shown as a table here. Save it to open it.");
  EXPECT_EQ(too_large().message, "This spreadsheet is too large to show here. Save it to open it.");
  EXPECT_EQ(unreadable().message, "This spreadsheet couldn't be read. Save it to open it in another app.");
}

// Patches a little-endian field of the central directory entry of `name`.
void patch_central(std::string& zip, std::string_view name, std::size_t field_offset, std::uint32_t value,
                   int width = 4) {
  // This signature opens each entry of the central directory. The local header in front of the
  // data has another one and is left as it was, so the two then disagree.
  const std::string signature("PK\x01\x02", 4);
  for (std::size_t at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 1)) {
    // The fixed part of a central entry is 46 bytes long and the name follows it. Only the length
    // of the given name is compared, so an entry whose name merely begins with it would match too.
    if (zip.compare(at + 46, name.size(), name) != 0) continue;
    // Zip fields store their lowest byte first. Sizes are four bytes wide, while flags and method
    // are two, and writing four there would spill into the next field.
    for (int i = 0; i < width; ++i) zip[at + field_offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return;
  }
  // Without a matching entry the test would run on an unpatched archive, so this fails it.
  FAIL() << "no central entry " << name;
}

TEST(ScreenZip, RefusesWhatCouldNotBeReadSafely) {
  const std::string content = repeat("<x/>", 1000);
  // 70 MB of zeros deflate to about 70 KB: the declared sizes alone refuse it.
  const std::string bomb =
      zip_of({{"content.xml", std::string(35'000'000, '\0')}, {"b", std::string(35'000'000, '\0')}});
  // Stored without compression, so the text can be found in the archive and one letter changed.
  // The recorded checksum still belongs to the old text.
  std::string corrupted = zip_of({{"content.xml", content}}, /*deflate=*/false);
  corrupted[corrupted.find("<x/>") + 1] = 'y';
  std::string understated = zip_of({{"content.xml", content}});
  // The entry really unpacks to 4000 bytes, 1000 times the four of "<x/>", but now declares 100.
  // The reader must not go on past what was declared.
  patch_central(understated, "content.xml", 24, 100);  // uncompressed size
  std::string encrypted = zip_of({{"content.xml", content}});
  patch_central(encrypted, "content.xml", 8, 1, 2);  // flags: encrypted
  std::string unknown_method = zip_of({{"content.xml", content}});
  patch_central(unknown_method, "content.xml", 10, 77, 2);  // compression method
  ZipEntries many;
  // Counts from 0 to 10000 inclusive and so makes 10001 entries, one above the limit.
  for (int i = 0; i <= 10000; ++i) many.push_back({"e" + std::to_string(i), ""});
  const std::string too_many = zip_of(many, false);
  struct Case {
    const char* what;
    const std::string& bytes;
  };
  const Case cases[] = {
      {"70 MB declared", bomb},
      {"checksum mismatch", corrupted},
      {"more bytes than declared", understated},
      {"encrypted entry", encrypted},
      {"unsupported compression", unknown_method},
      {"10001 entries", too_many},
  };
  // Each archive is tried twice: on its own at the screening, and through the whole table step,
  // which must pass the same code on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto screened = screen_zip(c.bytes);
    ASSERT_FALSE(screened);
    EXPECT_EQ(screened.error().code, "file_unreadable");
    EXPECT_EQ(code_of(build_table(c.bytes, "", "a.ods")), "file_unreadable");
  }
  // With one entry less the archive holds exactly 10000 and passes the screening, though none of
  // the entries marks a workbook.
  many.pop_back();
  EXPECT_EQ(screen_zip(zip_of(many, false)), WorkbookFormat::Unknown);
  // When both marker entries are present the XLSX one decides. Entry names are matched with their
  // case, so "Content.xml" in the next check marks nothing.
  EXPECT_EQ(screen_zip(zip_of({{"content.xml", content}, {"xl/workbook.xml", ""}})), WorkbookFormat::Xlsx);
  EXPECT_EQ(screen_zip(zip_of({{"Content.xml", ""}})), WorkbookFormat::Unknown);
}

// ---- XLSX ---------------------------------------------------------------------------------------

// A workbook written by libxlsxwriter, read back as bytes.
std::string xlsx_written(const std::function<void(lxw_workbook*)>& fill) {
  // The folder lives until the end of the function, so the file is still there when its bytes are
  // read.
  test::TempDir dir;
  const std::string path = (dir / "book.xlsx").string();
  lxw_workbook* workbook = workbook_new(path.c_str());
  fill(workbook);
  // Closing is what writes the file and frees the workbook, so it has to come before the read, and
  // the pointer must not be used after it.
  EXPECT_EQ(workbook_close(workbook), LXW_NO_ERROR);
  return test::read_file(path);
}

// A minimal workbook by hand: sheets of raw sheetData XML, with optional shared strings.
std::string xlsx_by_hand(const std::vector<std::pair<std::string, std::string>>& sheets, const std::string& sst = "") {
  // The elements carry the prefix "x", so the reader has to go by the name after the colon.
  // Workbooks written by the library do not use such a prefix.
  std::string workbook = R"(<?xml version="1.0" encoding="UTF-8"?><x:workbook xmlns:x="main" xmlns:r="rel"><x:sheets>)";
  std::string rels = R"(<Relationships xmlns="rels">)";
  ZipEntries entries;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    // Names go into the XML as given, so a caller has to escape them, as the "&amp;" in one of the
    // tests does. The id links the sheet to its relationship below.
    workbook += "<x:sheet name=\"" + sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    // The target starts at the root of the archive and goes through "..", so it must be resolved:
    // "/xl/worksheets/../worksheets/s1.xml" has to find the entry "xl/worksheets/s1.xml".
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"t/worksheet\" Target=\"/xl/worksheets/../worksheets/s" + n +
            ".xml\"/>";
    entries.push_back({"xl/worksheets/s" + n + ".xml", "<x:worksheet xmlns:x=\"main\"><x:sheetData>" +
                                                           sheets[i].second + "</x:sheetData></x:worksheet>"});
  }
  // The strings part has an unusual name and is found through this relationship. The relationship
  // is written even when no strings are given, and such workbooks must still read.
  rels += R"(<Relationship Id="rIdS" Type="t/sharedStrings" Target="strings.xml"/></Relationships>)";
  entries.push_back({"xl/workbook.xml", workbook + "</x:sheets></x:workbook>"});
  entries.push_back({"xl/_rels/workbook.xml.rels", rels});
  if (!sst.empty()) entries.push_back({"xl/strings.xml", sst});
  return zip_of(entries);
}

// Passes an empty type, so the name and the content decide. After a failure it returns an empty
// preview, and callers therefore check the number of sheets before they index.
TablePreview read_ok(const std::string& bytes, const char* name = "book.xlsx") {
  auto result = build_table(bytes, "", name);
  EXPECT_TRUE(result) << result.error().code;
  return result ? *result : TablePreview{};
}

TEST(ReadXlsx, WrittenWorkbookValues) {
  const std::string bytes = xlsx_written([](lxw_workbook* wb) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Values");
    lxw_format* date = workbook_add_format(wb);
    format_set_num_format(date, "yyyy-mm-dd");
    // Rows and columns count from 0 here, so 4 and 2 mean C5. Nothing lies above or to the left,
    // so the expected grid starts at this cell.
    worksheet_write_number(ws, 4, 2, 3.0, nullptr);  // C5
    worksheet_write_number(ws, 4, 3, 0.1, nullptr);
    worksheet_write_number(ws, 4, 4, 1e20, nullptr);
    // Negative zero has to show as "0", without its sign.
    worksheet_write_number(ws, 5, 2, -0.0, nullptr);
    // The date format does not change what is shown: the cell gives its serial number 45306 and
    // not a calendar date.
    worksheet_write_number(ws, 5, 3, 45306, date);
    worksheet_write_number(ws, 5, 4, 0.5, date);
    worksheet_write_boolean(ws, 6, 2, 1, nullptr);
    worksheet_write_string(ws, 6, 3, "shared \xE2\x98\x85", nullptr);
    worksheet_write_string(ws, 6, 4, "line\nbreak", nullptr);
  });
  const TablePreview preview = read_ok(bytes);
  ASSERT_EQ(preview.sheets.size(), 1u);
  EXPECT_FALSE(preview.more_sheets);
  const SheetTable& sheet = preview.sheets[0];
  EXPECT_EQ(sheet.name, "Values");
  EXPECT_FALSE(sheet.truncated);
  EXPECT_EQ(sheet.rows, (Rows{{"3", "0.1", "100000000000000000000"},
                              {"0", "45306", "0.5"},
                              {"true", "shared \xE2\x98\x85", "line break"}}));
}

TEST(ReadXlsx, SheetsInWorkbookOrderHiddenIncluded) {
  const std::string bytes = xlsx_written([](lxw_workbook* wb) {
    std::vector<lxw_worksheet*> sheets;
    // Two sheets more than the ten that are read, so the last two only show up as more_sheets.
    for (int i = 1; i <= 12; ++i) {
      lxw_worksheet* ws = workbook_add_worksheet(wb, ("S" + std::to_string(i)).c_str());
      worksheet_write_number(ws, 0, 0, i, nullptr);
      sheets.push_back(ws);
    }
    // The first sheet is active by default and an active sheet cannot be hidden, so another one is
    // made active before the two are hidden.
    worksheet_activate(sheets[11]);
    worksheet_hide(sheets[0]);
    worksheet_hide(sheets[1]);
  });
  const TablePreview preview = read_ok(bytes);
  ASSERT_EQ(preview.sheets.size(), 10u);
  EXPECT_TRUE(preview.more_sheets);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(preview.sheets[i].name, "S" + std::to_string(i + 1));
    EXPECT_EQ(preview.sheets[i].rows, (Rows{{std::to_string(i + 1)}}));
  }
}

TEST(ReadXlsx, WindowStartsAtFirstUsedCell) {
  // Rows 1 and 2 over columns A to AX: of the four cells only A2 and AX2 remain.
  Rows moved(2, std::vector<std::string>(50));
  moved[1][0] = "1";
  moved[1][49] = "50";
  struct Case {
    const char* what;
    std::function<void(lxw_worksheet*)> fill;
    Rows rows;
    bool truncated;
  };
  // The window begins at the first used row and column, and positions between used cells are
  // filled with empty text. A cell outside it sets the flag but adds nothing: row 2000 does not
  // bring 999 blank rows with it, and column 53 no blank columns. In the last case the second row
  // starts in column A, which moves the window from columns 100 to 149 back to 1 to 50 and so
  // pushes out both cells of the first row.
  const Case cases[] = {
      {"C5:E7 gives a 3 x 3 grid",
       [](lxw_worksheet* ws) {
         worksheet_write_string(ws, 4, 2, "C5", nullptr);
         worksheet_write_string(ws, 4, 4, "E5", nullptr);
         worksheet_write_string(ws, 6, 3, "D7", nullptr);
       },
       {{"C5", "", "E5"}, {"", "", ""}, {"", "D7", ""}},
       false},
      {"A1 and A2000",
       [](lxw_worksheet* ws) {
         worksheet_write_number(ws, 0, 0, 1, nullptr);
         worksheet_write_number(ws, 1999, 0, 2, nullptr);
       },
       {{"1"}},
       true},
      {"A1 and BA1 (the 53rd column)",
       [](lxw_worksheet* ws) {
         worksheet_write_number(ws, 0, 0, 1, nullptr);
         worksheet_write_number(ws, 0, 52, 2, nullptr);
       },
       {{"1"}},
       true},
      {"a later cell in column A moves the window left",
       [](lxw_worksheet* ws) {
         worksheet_write_number(ws, 0, 99, 100, nullptr);
         worksheet_write_number(ws, 0, 148, 149, nullptr);
         worksheet_write_number(ws, 1, 0, 1, nullptr);
         worksheet_write_number(ws, 1, 49, 50, nullptr);
       },
       moved, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TablePreview preview =
        read_ok(xlsx_written([&](lxw_workbook* wb) { c.fill(workbook_add_worksheet(wb, nullptr)); }));
    ASSERT_EQ(preview.sheets.size(), 1u);
    const SheetTable& sheet = preview.sheets[0];
    EXPECT_EQ(sheet.truncated, c.truncated);
    EXPECT_EQ(sheet.rows, c.rows);
  }
}

TEST(ReadXlsx, CellKindsWrittenByHand) {
  // Entry 0 is plain text, entry 1 joins its two runs to "rich runs" without the phonetic text,
  // and entry 2 is empty. An empty entry must still take its number, or later indexes would shift.
  const std::string sst =
      R"(<sst><si><t>plain</t></si>)"
      R"(<si><r><t>rich </t></r><r><rPr><b/></rPr><t xml:space="preserve">runs</t></r><rPh><t>ignored</t></rPh></si>)"
      R"(<si/></sst>)";
  // A cell without a reference takes the column after the previous one, and a row without a number
  // follows the previous row. The error codes differ but both show as "#ERR", and the number with
  // spaces around it is trimmed before it is read. The cells of row 4 have no value, so that row
  // does not appear in the grid.
  const std::string data = R"(<x:row r="2">)"
                           R"(<x:c r="B2" t="s"><x:v>0</x:v></x:c>)"
                           R"(<x:c t="s"><x:v>1</x:v></x:c>)"                            // no r: C2
                           R"(<x:c t="inlineStr"><x:is><x:t>inline</x:t></x:is></x:c>)"  // D2
                           R"(<x:c t="e"><x:v>#DIV/0!</x:v></x:c>)"                      // E2
                           R"(<x:c t="str"><x:f>A1</x:f><x:v>formula</x:v></x:c>)"       // F2
                           R"(</x:row>)"
                           R"(<x:row>)"  // no r: row 3
                           R"(<x:c r="B3" t="d"><x:v>2024-01-15T12:00:00</x:v></x:c>)"
                           R"(<x:c t="b"><x:v>0</x:v></x:c>)"
                           R"(<x:c><x:v> 1E+20 </x:v></x:c>)"
                           R"(<x:c t="e"><x:v>#N/A</x:v></x:c>)"
                           R"(<x:c t="s"><x:v>2</x:v></x:c>)"
                           R"(</x:row>)"
                           R"(<x:row r="4"><x:c r="B4"/><x:c r="C4" t="n"><x:v></x:v></x:c></x:row>)";
  const TablePreview preview = read_ok(xlsx_by_hand({{"Kinds &amp; more", data}}, sst));
  ASSERT_EQ(preview.sheets.size(), 1u);
  EXPECT_EQ(preview.sheets[0].name, "Kinds & more");
  EXPECT_EQ(preview.sheets[0].rows, (Rows{{"plain", "rich runs", "inline", "#ERR", "formula"},
                                          {"2024-01-15T12:00:00", "false", "100000000000000000000", "#ERR", ""}}));
}

TEST(ReadXlsx, MalformedSheetsAreUnreadable) {
  // Each case is refused whole, and no partial sheet is shown. No strings are given, so index 5
  // has nothing to point at. Row numbers start at 1, a reference has its letters first, and a
  // decimal comma is not a number here.
  const std::pair<const char*, std::string> cases[] = {
      {"shared string out of range", R"(<x:row><x:c t="s"><x:v>5</x:v></x:c></x:row>)"},
      {"bad reference", R"(<x:row><x:c r="1A"><x:v>1</x:v></x:c></x:row>)"},
      {"bad number", R"(<x:row><x:c><x:v>1,5</x:v></x:c></x:row>)"},
      {"bad boolean", R"(<x:row><x:c t="b"><x:v>yes</x:v></x:c></x:row>)"},
      {"row zero", R"(<x:row r="0"/>)"},
      {"mismatched end tag", R"(<x:row><x:c><x:v>1</x:c></x:v></x:row>)"},
  };
  for (const auto& [what, data] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(code_of(build_table(xlsx_by_hand({{"S", data}}), "", "a.xlsx")), "file_unreadable");
  }
  // A sheet whose part is missing.
  const std::string missing = zip_of({
      {"xl/workbook.xml", R"(<workbook><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships><Relationship Id="rId1" Target="nowhere.xml"/></Relationships>)"},
  });
  // A sheet's part has to exist, while the strings part may be absent as long as no cell asks for
  // it.
  EXPECT_EQ(code_of(build_table(missing, "", "a.xlsx")), "file_unreadable");
}

TEST(ReadXlsx, TextBudgetIsSharedByTheWorkbook) {
  // 1000 x 5 cells of one 500-character shared string are 2.5 MB a sheet; the second sheet runs
  // out, and every later text of the workbook is dropped.
  std::string data;
  // None of the cells has a reference; their place follows from their order, five to a row over
  // 1000 rows.
  for (int r = 1; r <= 1000; ++r) data += "<x:row>" + repeat(R"(<x:c t="s"><x:v>0</x:v></x:c>)", 5) + "</x:row>";
  const std::string sst = "<sst><si><t>" + repeat("y", 500) + "</t></si></sst>";
  const TablePreview preview =
      read_ok(xlsx_by_hand({{"A", data}, {"B", data}, {"C", R"(<x:row><x:c><x:v>1</x:v></x:c></x:row>)"}}, sst));
  ASSERT_EQ(preview.sheets.size(), 3u);
  EXPECT_FALSE(preview.sheets[0].truncated);
  EXPECT_TRUE(preview.sheets[1].truncated);
  EXPECT_TRUE(preview.sheets[2].truncated);
  std::size_t placed = 0;
  for (const auto& sheet : preview.sheets) {
    for (const auto& row : sheet.rows) {
      for (const auto& text : row) placed += text.size();
    }
  }
  // Text is placed in whole cells only, so the total is the budget rounded down to a multiple of
  // 500 bytes.
  EXPECT_EQ(placed, (TEXT_BUDGET / 500) * 500);
  // The cell is still there with its text dropped, so the grid keeps its shape after the budget
  // has run out.
  EXPECT_EQ(preview.sheets[1].rows.back().back(), "");
  // Even a single digit is refused once the budget has been exceeded, whatever small remainder was
  // left.
  EXPECT_EQ(preview.sheets[2].rows, (Rows{{""}}));
}

TEST(ReadXlsx, ScatteredCellsKeepTheWindowBounded) {
  // Cells walking up from row 299999 keep moving the window; the entries behind it are pruned.
  std::string data;
  // Writes 150000 rows, the odd numbers from 299999 down to 1, each with one cell in column A.
  // Keeping each entry until the end would let memory grow with the file and not with the window.
  for (int r = 299999; r >= 1; r -= 2) {
    data += "<x:row r=\"" + std::to_string(r) + "\"><x:c><x:v>" + std::to_string(r) + "</x:v></x:c></x:row>";
  }
  const TablePreview preview = read_ok(xlsx_by_hand({{"S", data}}));
  const SheetTable& sheet = preview.sheets.at(0);
  EXPECT_TRUE(sheet.truncated);
  // The window ends as rows 1 to 1000. Only odd rows have a cell, so the last used one is 999 and
  // the grid ends there.
  ASSERT_EQ(sheet.rows.size(), 999u);
  EXPECT_EQ(sheet.rows.front(), (std::vector<std::string>{"1"}));
  // Row 2 has no cell and is filled up to the width of the grid, which is one column.
  EXPECT_EQ(sheet.rows[1], (std::vector<std::string>{""}));
  EXPECT_EQ(sheet.rows.back(), (std::vector<std::string>{"999"}));
}

TEST(FormatCell, Table) {
  // Numbers appear without an exponent in both directions: 1e20 is written out with its zeros and
  // 1.5e-7 as a decimal fraction. A whole number loses its ".0" and a date-time is shown as its
  // serial number. ISO texts pass through unchanged, and an empty value gives an empty text.
  const std::pair<CellValue, const char*> cases[] = {
      {{std::int64_t{-42}}, "-42"},
      {{3.0}, "3"},
      {{0.1}, "0.1"},
      {{1e20}, "100000000000000000000"},
      {{-0.0}, "0"},
      {{999999999999999.0}, "999999999999999"},
      {{1e15}, "1000000000000000"},
      {{1.5e-7}, "0.00000015"},
      {{CellValue::DateTime{45306}}, "45306"},
      {{CellValue::DateTime{0.5}}, "0.5"},
      {{true}, "true"},
      {{CellValue::Error{}}, "#ERR"},
      {{CellValue::IsoText{"PT1H"}}, "PT1H"},
      {{std::string("s")}, "s"},
      {{CellValue::Empty{}}, ""},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(format_cell(value), text);
  }
}

// ---- ODS ----------------------------------------------------------------------------------------

std::string ods_content(const std::string& body) {
  // Wraps the given tables in the outer elements of an OpenDocument spreadsheet and declares the
  // prefixes used by the helpers below.
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<office:document-content xmlns:office="o" xmlns:table="t" xmlns:text="x"><office:body><office:spreadsheet>)" +
         body + "</office:spreadsheet></office:body></office:document-content>";
}

std::string ods_of(const std::string& body) {
  return zip_of({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", ods_content(body)}});
}

std::string table(const std::string& rows, const std::string& name = "T") {
  return "<table:table table:name=\"" + name + "\">" + rows + "</table:table>";
}

// The attributes are placed straight after the element's name, so a caller has to begin them with
// a space. The text goes in as raw XML, which lets the tests pass entities.
std::string p_cell(const std::string& text, const std::string& attrs = "") {
  return "<table:table-cell" + attrs + "><text:p>" + text + "</text:p></table:table-cell>";
}

std::string row(const std::string& cells, const std::string& attrs = "") {
  return "<table:table-row" + attrs + ">" + cells + "</table:table-row>";
}

TEST(ReadOds, Cases) {
  struct Case {
    const char* what;
    std::string body;
    Rows rows;
    bool truncated = false;
  };
  // A paragraph wins over the value attributes; among those a date comes before a boolean and a
  // string before a time. A run of spaces is capped at 64. Columns are counted from A before
  // leading blanks are trimmed: after 48 blanks a million repeats leave two cells, columns 49 and
  // 50. Blank rows count only between used ones, 2 + 1 = 3 here, and end the table when they no
  // longer fit, as 998 + 5 does. A repeat count that is negative, zero or too big means one.
  const Case cases[] = {
      {"paragraph over office:value",
       table(row(p_cell("3.14", R"( office:value-type="float" office:value="3.14159")") +
                 R"(<table:table-cell office:value="2.5"/>)")),
       {{"3.14", "2.5"}}},
      {"value attributes in their order",
       table(row(R"(<table:table-cell office:boolean-value="true" office:date-value="2024-01-15"/>)"
                 R"(<table:table-cell office:time-value="PT12H" office:string-value="s"/>)")),
       {{"2024-01-15", "s"}}},
      {"spaces, paragraphs, tabs and breaks",
       table(row("<table:table-cell><text:p>a<text:s text:c=\"3\"/>b</text:p><text:p>c<text:tab/>d<text:line-break/>e"
                 "<text:s/>f<text:s text:c=\"1000\"/>g</text:p></table:table-cell>")),
       {{"a   b c d e f" + std::string(64, ' ') + "g"}}},
      {"repeated rows and columns",
       table(row(p_cell("r", R"( table:number-columns-repeated="3")"), R"( table:number-rows-repeated="5")")),
       Rows(5, {"r", "r", "r"})},
      {"leading empty columns trimmed",
       table(row("<table:table-cell table:number-columns-repeated=\"2\"/>" + p_cell("C1")) +
             row("<table:table-cell/><table:table-cell/><table:table-cell/>" + p_cell("D2"))),
       {{"C1"}, {"", "D2"}}},
      {"the 52nd column is dropped",
       table(row(p_cell("A") + "<table:table-cell table:number-columns-repeated=\"50\"/>" + p_cell("AZ"))),
       {{"A"}},
       true},
      {"a repeat crossing the 50th column",
       table(row("<table:table-cell table:number-columns-repeated=\"48\"/>" +
                 p_cell("x", R"( table:number-columns-repeated="1000000")"))),
       {{"x", "x"}},
       true},
      {"blank rows between rows, none leading or trailing",
       table(row("", R"( table:number-rows-repeated="1000000")") + row(p_cell("a")) +
             "<table:table-row table:number-rows-repeated=\"2\"/>" +
             row("<table:table-cell table:number-columns-repeated=\"1000000\"/>") + row(p_cell("b")) +
             row("<table:table-cell table:number-columns-repeated=\"1024\"/>",
                 R"( table:number-rows-repeated="1048000")")),
       {{"a"}, {}, {}, {}, {"b"}}},
      {"a repeated row stops at 1000 rows", table(row(p_cell("a"), R"( table:number-rows-repeated="1000000")")),
       Rows(1000, {"a"}), true},
      {"blank rows that no longer fit",
       table(row(p_cell("a"), R"( table:number-rows-repeated="998")") + row("", R"( table:number-rows-repeated="5")") +
             row(p_cell("b"))),
       concat(Rows(998, {"a"}), Rows(2, std::vector<std::string>{})), true},
      {"annotations are not cell text",
       table(row("<table:table-cell><office:annotation><text:p>note</text:p></office:annotation><text:p>v</text:p>"
                 "</table:table-cell>")),
       {{"v"}}},
      {"covered cells take their column",
       table(row(p_cell("a") + "<table:covered-table-cell/>" + p_cell("c"))),
       {{"a", "", "c"}}},
      {"a nested table adds to its cell",
       table(row("<table:table-cell><text:p>out</text:p>" + table(row(p_cell("in"))) + "</table:table-cell>" +
                 p_cell("z"))),
       {{"out in", "z"}}},
      {"bad repeat counts are one",
       table(row(p_cell("a", R"( table:number-columns-repeated="-2")") +
                 p_cell("b", R"( table:number-columns-repeated=" +2 ")") +
                 p_cell("c", R"( table:number-columns-repeated="99999999999")") +
                 p_cell("d", R"( table:number-columns-repeated="0")"))),
       {{"a", "b", "b", "c", "d"}}},
      {"text outside a paragraph is not gathered",
       table(row("<table:table-cell>loose<text:p>kept</text:p></table:table-cell>")),
       {{"kept"}}},
      {"2000 bytes gathered, 500 characters shown",
       table(row(p_cell(repeat("\xC3\xA9", 3000)))),
       {{repeat("\xC3\xA9", 500) + "\u2026"}}},
  };
  // The rows are compared exactly, because ODS rows are not padded to a common width as those of
  // XLSX are.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TablePreview preview = read_ok(ods_of(c.body), "sheet.ods");
    ASSERT_EQ(preview.sheets.size(), 1u);
    EXPECT_EQ(preview.sheets[0].name, "T");
    EXPECT_EQ(preview.sheets[0].rows, c.rows);
    EXPECT_EQ(preview.sheets[0].truncated, c.truncated);
    EXPECT_FALSE(preview.more_sheets);
  }
}

TEST(ReadOds, SheetCountAndSelfClosingTables) {
  std::string eleven;
  for (int i = 1; i <= 11; ++i) eleven += table(row(p_cell(std::to_string(i))), "S" + std::to_string(i));
  // The open element at the end would make the document malformed. It still reads, because the
  // parsing stops once the eleventh table has shown that there are more sheets.
  const TablePreview many = read_ok(ods_of(eleven + "<not-closed>"), "a.ods");
  ASSERT_EQ(many.sheets.size(), 10u);
  EXPECT_TRUE(many.more_sheets);
  EXPECT_EQ(many.sheets[9].name, "S10");

  // Self-closing tables, many of them across read boundaries, add no sheet and no moreSheets.
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += table(row(p_cell("v")));
  // About 66 KB of tables without content, more than enough to fall across several reads. Placed
  // before and after the ten real ones, they must neither use up the limit of ten nor count as
  // further sheets.
  const std::string filler = repeat("<table:table table:name=\"empty\"/>", 2000);
  const TablePreview hollow = read_ok(ods_of(filler + ten + filler), "a.ods");
  EXPECT_EQ(hollow.sheets.size(), 10u);
  EXPECT_FALSE(hollow.more_sheets);
}

TEST(ReadOds, TextBudgetAcrossSheets) {
  // One cell of 500 bytes, repeated over 50 columns and 1000 rows, asks for 25,000,000 bytes out
  // of a few hundred bytes of XML. The budget therefore has to count repeated text each time it is
  // placed.
  const std::string full = table(
      row(p_cell(repeat("z", 500), R"( table:number-columns-repeated="50")"), R"( table:number-rows-repeated="1000")"));
  const TablePreview preview = read_ok(ods_of(full + full + table(row(p_cell("late")))), "a.ods");
  ASSERT_EQ(preview.sheets.size(), 3u);
  EXPECT_TRUE(preview.sheets[0].truncated);  // 25 MB of text in the first sheet alone
  EXPECT_TRUE(preview.sheets[1].truncated);
  // After the budget is gone the second sheet still has its 1000 rows of 50 cells, all of them
  // empty.
  EXPECT_EQ(preview.sheets[1].rows, Rows(1000, std::vector<std::string>(50)));
  EXPECT_EQ(preview.sheets[2].rows, (Rows{{""}}));
  EXPECT_TRUE(preview.sheets[2].truncated);
}

TEST(ReadOds, MalformedContentIsUnreadable) {
  // Invalid UTF-8 is refused in XML, whereas in delimited text it is replaced and the file is
  // shown.
  const std::pair<const char*, std::string> cases[] = {
      {"mismatched end tag", ods_of("<table:table><table:table-row></table:table></table:table-row>")},
      {"undefined entity", ods_of(table(row(p_cell("&nope;"))))},
      {"truncated document", zip_of({{"content.xml", "<office:document-content><table:table>"}})},
      {"invalid UTF-8", zip_of({{"content.xml", "<a>\xFF</a>"}})},
      {"duplicate attribute", zip_of({{"content.xml", R"(<a b="1" b="2"/>)"}})},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(code_of(build_table(bytes, "", "a.ods")), "file_unreadable");
  }
  // Calls the reader directly, as the screening would already refuse an archive without
  // "content.xml".
  EXPECT_EQ(code_of(read_ods(zip_of({{"other.xml", "<a/>"}}))), "file_unreadable");
}

// ---- Entity bombs -------------------------------------------------------------------------------

std::string entity_bomb(const std::string& root) {
  std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol0 \"lol\">";
  // Each entity stands for ten of the one before it. "lol9" would therefore grow to a thousand
  // million times three bytes, about 3 GB, from a text of well under two kilobytes.
  for (int i = 1; i <= 9; ++i) {
    doc += "<!ENTITY lol" + std::to_string(i) + " \"" + repeat("&lol" + std::to_string(i - 1) + ";", 10) + "\">";
  }
  return doc + "]>" + root;
}

// Counts what the parser hands on, so a test can tell a document refused before its first element
// from one refused halfway through.
class TextCounter final : public detail::XmlHandler {
 public:
  std::size_t text_bytes = 0;
  std::size_t elements = 0;
  void start(std::string_view, const char**, bool) override { ++elements; }
  void end(std::string_view) override {}
  void text(std::string_view t) override { text_bytes += t.size(); }
};

TEST(EntityBomb, RefusedAtItsFirstDeclaration) {
  const std::string bomb = entity_bomb("<root><p>&lol9;</p></root>");
  TextCounter counter;
  EXPECT_FALSE(detail::parse_xml(bomb, counter));
  // Both counts stay at zero: the document was refused at the declaration, before the root element
  // was reported and before anything was expanded.
  EXPECT_EQ(counter.text_bytes, 0u);
  EXPECT_EQ(counter.elements, 0u);

  // One harmless declaration is enough to refuse a document.
  TextCounter single;
  EXPECT_FALSE(detail::parse_xml(R"(<!DOCTYPE r [<!ENTITY e "x">]><r>&e;</r>)", single));
  EXPECT_EQ(single.text_bytes, 0u);
  // A document type without declarations is read.
  TextCounter plain;
  // The external definition is only named. Nothing of it is needed for the text, and the document
  // reads as if the line were absent.
  EXPECT_TRUE(detail::parse_xml(R"(<!DOCTYPE r SYSTEM "http://127.0.0.1:9/x.dtd"><r>t</r>)", plain));
  EXPECT_EQ(plain.text_bytes, 1u);

  // The same bomb inside both workbook formats shows that each reader goes through the guarded
  // parser, and that the refusal reaches the caller as "file_unreadable".
  const std::string ods = zip_of({{"content.xml", entity_bomb(ods_content(table(row(p_cell("&lol9;")))))}});
  EXPECT_EQ(code_of(build_table(ods, "", "a.ods")), "file_unreadable");
  const std::string xlsx = zip_of({
      {"xl/workbook.xml", R"(<workbook><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels", R"(<Relationships><Relationship Id="rId1" Target="s.xml"/></Relationships>)"},
      {"xl/s.xml",
       entity_bomb(R"(<worksheet><sheetData><row><c t="str"><v>&lol9;</v></c></row></sheetData></worksheet>)")},
  });
  EXPECT_EQ(code_of(build_table(xlsx, "", "a.xlsx")), "file_unreadable");
}

TEST(XmlWalk, ParserMemoryIsCapped) {
  // Three million open elements deflate to a few kilobytes but would cost expat gigabytes.
  const std::string deep = zip_of({{"content.xml", repeat("<table:table>", 3'000'000)}});
  // Makes sure the archive is tiny, so the limit on the file's size cannot be what refuses it.
  ASSERT_LT(deep.size(), 200'000u);
  EXPECT_EQ(code_of(build_table(deep, "", "a.ods")), "file_unreadable");
  // So would one element with millions of attributes, and one huge comment.
  std::string wide = "<r";
  for (int i = 0; i < 1'000'000; ++i) wide += " a" + std::to_string(i) + "=''";
  TextCounter counter;
  EXPECT_FALSE(detail::parse_xml(wide + "/>", counter));
  EXPECT_EQ(counter.elements, 0u);
  // A comment is held as a single token, so one as large as the cap cannot fit beside the parser's
  // other memory.
  EXPECT_FALSE(detail::parse_xml("<r><!--" + std::string(MAX_XML_PARSER_MEMORY, 'c') + "--></r>", counter));
  // A document nested a few thousand deep, with a long text, a long comment and a long
  // attribute (read in growing steps, as no event comes for a while), is still read whole.
  TextCounter fine;
  const std::string long_token = std::string(MAX_XML_PARSER_MEMORY / 8, 'c');
  // The text may be twice the cap because it is handed on in pieces, while the comment and the
  // attribute have to be held whole and so stay at an eighth. The 5000 levels show that ordinary
  // nesting is far from the limit.
  EXPECT_TRUE(detail::parse_xml(repeat("<a>", 5000) + std::string(MAX_XML_PARSER_MEMORY * 2, 't') + "<!--" +
                                    long_token + "--><b x='" + long_token + "'/>tail" + repeat("</a>", 5000),
                                fine));
  // The 5000 nested elements and the one "b"; the text is the long run plus the four letters of
  // "tail".
  EXPECT_EQ(fine.elements, 5001u);
  EXPECT_EQ(fine.text_bytes, MAX_XML_PARSER_MEMORY * 2 + 4);
}

TEST(XmlWalk, SelfClosingIsToldAtTheStart) {
  // Writes "<" for a self-closing element, "[" for one that opens and "]" for an end, so one
  // string shows the order of the calls.
  class Recorder final : public detail::XmlHandler {
   public:
    std::string log;
    void start(std::string_view name, const char**, bool self_closing) override {
      log += std::string(self_closing ? "<" : "[") + std::string(name);
    }
    void end(std::string_view name) override { log += "]" + std::string(name); }
    void text(std::string_view) override {}
  };
  Recorder recorder;
  // The "/>" inside an attribute value must not be taken for the end of the tag: "d" is
  // self-closing for its real ending, while "e" is not, despite the same value.
  ASSERT_TRUE(detail::parse_xml(R"(<a><b/><c></c><d x="/>"/><e x="/>" ></e></a>)", recorder));
  // A self-closing element gets no end call, as nothing follows "<b" and "<d". A handler has to
  // finish such an element in start, or it would wait for an end that does not come. An empty pair
  // like "c" gets both calls.
  EXPECT_EQ(recorder.log, "[a<b[c]c<d[e]e]a");
}

// ---- Files made by an office suite (tests/files_table/make.sh) ---------------------------------

TEST(OfficeSuiteFiles, ReadAsTheySayOnScreen) {
  const std::filesystem::path dir = KW_FILES_TABLE_FIXTURES;
  // The reader fills the XLSX rows to the full width, so the shorter ones end in empty cells. The
  // date is its serial number and the yes-or-no column comes out as 1 and 0.
  const Rows orders_xlsx = {{"Item", "Qty", "Price", "Due", "OK"},
                            {"Kestrel   feeder large", "3", "0.1", "45306", "1"},
                            {"Wing", "-2", "100000000000000000000", "", "0"},
                            {"same", "same", "same", "", ""}};
  // ODS shows each cell's paragraphs as written (the suite writes 1E+20 as "1E+020"), and its
  // rows are only as long as their content.
  const Rows orders_ods = {{"Item", "Qty", "Price", "Due", "OK"},
                           {"Kestrel   feeder large", "3", "0.1", "2024-01-15", "1"},
                           {"Wing", "-2", "1E+020", "", "0"},
                           {"same", "same", "same"}};
  // The pairs refer to the two lists above without copying them, so the lists have to outlive this
  // array.
  const std::pair<const char*, const Rows&> cases[] = {{"book.xlsx", orders_xlsx}, {"book.ods", orders_ods}};
  for (const auto& [name, orders] : cases) {
    SCOPED_TRACE(name);
    const TablePreview preview = read_ok(test::read_file(dir / name), name);
    ASSERT_EQ(preview.sheets.size(), 2u);
    EXPECT_FALSE(preview.more_sheets);
    EXPECT_EQ(preview.sheets[0], (SheetTable{"Orders", orders, false}));
    // The hidden sheet is listed like any other, in both formats.
    EXPECT_EQ(preview.sheets[1], (SheetTable{"Hidden", {{"secret"}}, false}));
  }
}

// ---- JSON and the fuzz corpora --------------------------------------------------------------------

TEST(TablePreviewJson, KeysAndShape) {
  // An empty row has to stay as an empty list, since dropping it would move the rows below it up.
  // The keys come out sorted.
  const TablePreview preview{{SheetTable{"S", {{"a", ""}, {}}, true}}, false};
  EXPECT_EQ(Json(preview).dump(),
            R"({"moreSheets":false,"sheets":[{"name":"S","rows":[["a",""],[]],"truncated":true}]})");
}

TEST(FuzzCorpus, ReplaysWithoutFault) {
  // Each folder of the corpus belongs to one entry function: the first takes the bytes as a file,
  // and the second builds its input from zip parts.
  const std::pair<const char*, void (*)(const std::uint8_t*, std::size_t)> corpora[] = {
      {"files_table", &fuzz::table_from_bytes},
      {"files_table_zip", &fuzz::table_from_zip_parts},
  };
  for (const auto& [name, run] : corpora) {
    const std::filesystem::path dir = std::filesystem::path(KW_FUZZ_CORPUS_DIR) / name;
    // A wrong path has to fail here with its name, before the iterator is made.
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    std::size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string bytes = test::read_file(entry.path());
      // Names the input being replayed. The entry functions return nothing, so a replay fails
      // through a failed check or a crash.
      SCOPED_TRACE(entry.path().string());
      run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ++replayed;
    }
    // An empty folder would otherwise pass without having tested anything.
    EXPECT_GT(replayed, 0u) << name;
  }
}

}  // namespace
}  // namespace kw::files_table
