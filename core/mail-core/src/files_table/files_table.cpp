// The table step: the file's kind, the size limit, zip screening, CSV and TSV text, cell clipping.
#include "files_table/files_table.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "files_table/files_table_internal.hpp"
#include "kw_base/utf8.hpp"

namespace kw::files_table {

ApiError no_table() {
  return ApiError::new_("file_no_table", "This file can't be shown as a table here. Save it to open it.");
}

ApiError too_large() {
  return ApiError::new_("file_too_large", "This spreadsheet is too large to show here. Save it to open it.");
}

ApiError unreadable() {
  return ApiError::new_("file_unreadable", "This spreadsheet couldn't be read. Save it to open it in another app.");
}

void to_json(Json& out, const SheetTable& sheet) {
  out = {{"name", sheet.name}, {"rows", sheet.rows}, {"truncated", sheet.truncated}};
}

void to_json(Json& out, const TablePreview& preview) {
  out = {{"moreSheets", preview.more_sheets}, {"sheets", preview.sheets}};
}

// ---- Kind ---------------------------------------------------------------------------------------

namespace {

// One slot pair holds both spellings of a rule; a rule with a single spelling leaves the other
// slot "", which detect_kind skips.
struct KindRule {
  bool by_media_type;  // else by extension
  std::array<std::string_view, 2> texts;
  TableKind kind;
};

// The fixed tab means choose_delimiter is not consulted for TSV, so a first line full of commas
// still splits on tabs only.
constexpr TableKind DELIMITED_TAB{TableKind::Type::Delimited, '\t'};
constexpr TableKind DELIMITED{TableKind::Type::Delimited, std::nullopt};
constexpr TableKind ZIP_WORKBOOK{TableKind::Type::ZipWorkbook, std::nullopt};
constexpr TableKind LEGACY_XLS{TableKind::Type::LegacyXls, std::nullopt};

// The first rule that matches decides: a TSV sign beats a CSV sign, a CSV sign any workbook sign.
const std::array<KindRule, 10> KIND_RULES = {{
    {true, {"text/tab-separated-values", ""}, DELIMITED_TAB},
    {false, {"tsv", ""}, DELIMITED_TAB},
    {true, {"application/csv", "text/csv"}, DELIMITED},
    {false, {"csv", ""}, DELIMITED},
    {true,
     {"application/vnd.ms-excel.sheet.macroenabled.12",
      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
     ZIP_WORKBOOK},
    {false, {"xlsx", "xlsm"}, ZIP_WORKBOOK},
    {true, {"application/vnd.ms-excel", ""}, LEGACY_XLS},
    {false, {"xls", ""}, LEGACY_XLS},
    {true, {"application/vnd.oasis.opendocument.spreadsheet", ""}, ZIP_WORKBOOK},
    {false, {"ods", ""}, ZIP_WORKBOOK},
}};

// Only the last dot counts: "q1.report.CSV" gives "csv", while "notes" and "notes." both give "".
// Only ASCII letters are folded, whatever the locale.
std::string extension_of(std::string_view filename) {
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(filename.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool starts_with_any(std::string_view bytes, std::initializer_list<std::string_view> signatures) {
  return std::any_of(signatures.begin(), signatures.end(), [&](std::string_view s) { return bytes.starts_with(s); });
}

}  // namespace

// Rule order settles conflicting signs: "application/vnd.ms-excel" with "report.csv" reaches the
// csv extension rule before the legacy media type rule, so the file is read as delimited text.
std::optional<TableKind> detect_kind(std::string_view content_type, std::string_view filename) {
  const std::string ext = extension_of(filename);
  for (const auto& rule : KIND_RULES) {
    const std::string_view subject = rule.by_media_type ? content_type : std::string_view(ext);
    for (std::string_view text : rule.texts) {
      // Without the empty test, a file with no extension would equal an unused slot and be taken
      // for TSV.
      if (!text.empty() && subject == text) return rule.kind;
    }
  }
  return std::nullopt;
}

// ---- The table step -----------------------------------------------------------------------------

Result<TablePreview> build_table(std::string_view bytes, std::string_view content_type, std::string_view filename) {
  try {
    const auto kind = detect_kind(content_type, filename);
    // The kind is judged before the size, so a huge photo is refused as not a table rather than as
    // too large.
    if (!kind) return fail(no_table());
    if (bytes.size() > MAX_FILE_BYTES) return fail(too_large());
    using namespace std::string_view_literals;
    // From here the leading bytes outrank the announced kind: a workbook named "data.csv" is still
    // read as a workbook. The announced kind matters again only when no known signature is found.
    if (starts_with_any(bytes, {"PK\x03\x04"sv, "PK\x05\x06"sv, "PK\x07\x08"sv})) {
      const auto format = screen_zip(bytes);
      if (!format) return fail(format.error());
      switch (*format) {
        case WorkbookFormat::Xlsx: return read_xlsx(bytes);
        case WorkbookFormat::Ods: return read_ods(bytes);
        case WorkbookFormat::Xlsb: return fail(no_table());
        case WorkbookFormat::Unknown: return fail(unreadable());
      }
    }
    // These bytes open an OLE compound file, the container of legacy .xls. It is refused here even
    // when the name says .csv, so binary data does not become rows of garbled text.
    if (bytes.starts_with("\xD0\xCF\x11\xE0"sv)) return fail(no_table());
    switch (kind->type) {
      // Delimited text has no failure path of its own: an empty file gives one sheet without rows.
      case TableKind::Type::Delimited: {
        TablePreview preview;
        preview.sheets.push_back(read_delimited(bytes, kind->delimiter));
        return preview;
      }
      // A zip workbook was announced but no zip signature was found, as with an empty .xlsx, so
      // the file counts as damaged.
      case TableKind::Type::ZipWorkbook: return fail(unreadable());
      case TableKind::Type::LegacyXls: return fail(no_table());
    }
    return fail(unreadable());
  } catch (...) {
    // An allocation failure among others: the preview is simply not shown.
    return fail(unreadable());
  }
}

// A single pass gathers the format flags and enforces the limits. The format is decided only after
// the loop, because entries may come in any order and a bad last entry must still refuse the file.
Result<WorkbookFormat> screen_zip(std::string_view bytes) {
  auto archive = detail::ZipArchive::open(bytes);
  if (!archive) return fail(archive.error());
  const std::uint64_t entries = archive->entries();
  if (entries > MAX_ZIP_ENTRIES) return fail(unreadable());
  bool xlsb = false;
  bool xlsx = false;
  bool ods = false;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::string_view name = archive->name(i);
    xlsb = xlsb || name == "xl/workbook.bin";
    xlsx = xlsx || name == "xl/workbook.xml";
    ods = ods || name == "content.xml";
    const auto declared = archive->declared_size(i);
    if (!declared) return fail(declared.error());
    // The sum saturates instead of wrapping. With a total of 10, a declared size of 2^64 - 1 would
    // wrap to 9 and pass the limit; clamped to the maximum, it is refused below.
    total = *declared > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                          : total + *declared;
    // This must precede the read, so an entry that breaks the limit is never unpacked. As read()
    // fails on more bytes than declared, the bytes accepted while screening stay within the same
    // limit.
    if (total > MAX_ZIP_UNPACKED) return fail(unreadable());
    // Reading every entry to its end is what verifies its checksum and its declared size.
    auto read = archive->read(i, ZIP_SCREEN_READ, [](const char*, std::size_t) { return true; });
    if (!read) return fail(read.error());
  }
  // The order matters when several marker names are present: a binary workbook part wins over the
  // XML one, and "content.xml" counts only when neither exists.
  if (xlsb) return WorkbookFormat::Xlsb;
  if (xlsx) return WorkbookFormat::Xlsx;
  if (ods) return WorkbookFormat::Ods;
  return WorkbookFormat::Unknown;
}

// ---- UTF-8 --------------------------------------------------------------------------------------

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx; anything else, ASCII included, starts a
// character. In C3 A9 only C3 counts, so the pair is one character.
bool is_lead_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

// The limit counts code points, not bytes. It works with gather, which keeps a character starting
// at byte 2000: of 501 four-byte characters, 500 fill 2000 bytes and the 501st is still kept, so
// the overflow is visible here and the ellipsis is added.
std::string clip_cell(std::string_view text) {
  std::size_t chars = 0;
  std::size_t cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_lead_byte(text[i])) continue;
    // Tested before counting, so the cut falls on the first byte of character 501 and no character
    // is split; a text of exactly 500 characters is left whole.
    if (chars == MAX_CELL_CHARS) {
      cut = i;
      break;
    }
    ++chars;
  }
  std::string out(text.substr(0, cut));
  // The replacement is one for one, so a CR LF pair inside a cell becomes two spaces.
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  if (cut < text.size()) out += "\u2026";
  return out;
}

// ---- Delimited text -----------------------------------------------------------------------------

char choose_delimiter(std::string_view text) {
  // Without a line feed, find gives npos and the whole text votes.
  const std::string_view line = text.substr(0, text.find('\n'));
  char best = ',';
  std::ptrdiff_t best_count = 0;
  for (char c : {',', ';', '\t'}) {
    const auto count = std::count(line.begin(), line.end(), c);
    // With >= a later candidate wins a tie: "a,b;c" has one of each, so ';' is chosen.
    if (count >= best_count) {
      best = c;
      best_count = count;
    }
  }
  // When all counts are 0, the ties above leave best at the tab, so a single-column file needs
  // this return to the comma.
  return best_count == 0 ? ',' : best;
}

namespace {

// A one-pass state machine: at_ only moves forward, cell_ fills through gather, end_cell moves it
// into row_, and end_row moves that into sheet_. An instance serves one run(), which moves the
// sheet out, and the viewed text must outlive it.
class DelimitedParser {
 public:
  DelimitedParser(std::string_view text, char delimiter) : text_(text), delimiter_(delimiter) {
    // The table is indexed by unsigned char because plain char may be signed, and bytes above 0x7F
    // would then give a negative index.
    stops_[static_cast<unsigned char>(delimiter)] = true;
    stops_['\n'] = true;
    stops_['\r'] = true;
    stops_['"'] = true;
  }

  SheetTable run() {
    const std::size_t n = text_.size();
    while (at_ < n) {
      const char c = text_[at_];
      // Inside quotes, delimiters and line breaks are plain text. A quote that is never closed
      // takes everything up to the end of the text into its cell.
      if (quoted_) {
        if (c == '"') {
          // A doubled quote stands for one: "a""b" in quotes reads as a"b, and the section stays
          // open.
          if (at_ + 1 < n && text_[at_ + 1] == '"') {
            detail::gather(cell_, "\"");
            at_ += 2;
          } else {
            // The section ends; what follows is read as unquoted text.
            quoted_ = false;
            ++at_;
          }
          continue;
        }
        // A missing quote gives npos, which min turns into the end of the text. Otherwise at_
        // stops on the quote, and the next turn decides whether it is doubled or closing.
        const std::size_t end = std::min(n, text_.find('"', at_));
        detail::gather(cell_, text_.substr(at_, end - at_));
        at_ = end;
        continue;
      }
      // A quote opens a section only at the start of a cell, so 5" keeps its inch mark.
      if (c == '"' && cell_.empty()) {
        quoted_ = true;
        ++at_;
      } else if (c == delimiter_) {
        end_cell();
        ++at_;
      } else if (c == '\n' || c == '\r') {
        // A blank line therefore gives a row with one empty cell.
        end_cell();
        ++at_;
        if (c == '\r' && at_ < n && text_[at_] == '\n') ++at_;
        if (end_row()) {
          // A file whose last allowed row ends exactly at the end of the text is complete and not
          // marked truncated.
          if (at_ < n) sheet_.truncated = true;
          return std::move(sheet_);
        }
      } else {
        // A run of ordinary text; a quote inside a cell that already has text is ordinary too.
        std::size_t end = at_ + 1;
        while (end < n && !stops_[static_cast<unsigned char>(text_[end])]) ++end;
        // The scan began one past at_, so a quote that is ordinary here is consumed although it is
        // a stop byte; otherwise the loop would never advance.
        detail::gather(cell_, text_.substr(at_, end - at_));
        at_ = end;
      }
    }
    // Covers a last line without a line break. After "a,b\n" both are empty and no extra row
    // appears; "a," still has its first cell in row_ and gets an empty second one.
    if (!cell_.empty() || !row_.empty()) {
      end_cell();
      end_row();
    }
    return std::move(sheet_);
  }

 private:
  void end_cell() {
    // Cells past the limit are dropped but still parsed, so the row ends at its real line break.
    if (row_.size() >= MAX_CELLS) {
      sheet_.truncated = true;
    } else {
      row_.push_back(clip_cell(cell_));
    }
    cell_.clear();
  }

  // True when the sheet is full.
  bool end_row() {
    sheet_.rows.push_back(std::move(row_));
    // A moved-from vector has an unspecified content, so it is cleared before reuse.
    row_.clear();
    return sheet_.rows.size() >= MAX_ROWS;
  }

  std::string_view text_;
  char delimiter_;
  std::array<bool, 256> stops_{};
  std::size_t at_ = 0;
  bool quoted_ = false;
  std::string cell_;
  std::vector<std::string> row_;
  SheetTable sheet_;
};

}  // namespace

SheetTable read_delimited(std::string_view bytes, std::optional<char> delimiter) {
  // The repair comes first because gather needs valid UTF-8. The repaired string must stay alive
  // here, since text only views it.
  const std::optional<std::string> repaired = utf8::repair(bytes);
  std::string_view text = repaired ? std::string_view(*repaired) : bytes;
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Byte order marks are gone by now; one left in front would make the first cell non-empty and
  // keep its opening quote from starting a section.
  return DelimitedParser(text, delimiter ? *delimiter : choose_delimiter(text)).run();
}

// ---- Workbook cells -----------------------------------------------------------------------------

namespace {

std::string shortest_plain(double x) {
  std::array<char, 400> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), x, std::chars_format::fixed);
  if (result.ec != std::errc()) return std::to_string(x);
  return std::string(buffer.data(), result.ptr);
}

std::string format_number(double x) {
  // The bound keeps the cast within the int64 range: 3.0 gives "3", while 2.5 and 1e15 go to
  // shortest_plain.
  if (std::isfinite(x) && std::trunc(x) == x && std::fabs(x) < 1e15) {
    return std::to_string(static_cast<std::int64_t>(x));  // -0.0 becomes 0
  }
  return shortest_plain(x);
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Integer, double and bool each have an exact overload, so none is converted into another. Date
// serials skip format_number and appear as plain numbers, 45000.5 as "45000.5".
std::string format_cell(const CellValue& cell) {
  return std::visit(Overloaded{
                        [](CellValue::Empty) { return std::string(); },
                        [](std::int64_t v) { return std::to_string(v); },
                        [](double v) { return format_number(v); },
                        [](const std::string& v) { return v; },
                        [](bool v) { return std::string(v ? "true" : "false"); },
                        [](CellValue::DateTime v) { return shortest_plain(v.serial); },
                        [](const CellValue::IsoText& v) { return v.text; },
                        [](CellValue::Error) { return std::string("#ERR"); },
                    },
                    cell.value);
}

}  // namespace kw::files_table
