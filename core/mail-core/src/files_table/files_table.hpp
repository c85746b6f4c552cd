// Attachment tables: a CSV, TSV, XLSX, XLSM or ODS file turned into a bounded, read-only preview.
//
// Every reader here takes bytes that anyone may have crafted, so each one is bounded in memory
// and time by the limits below whatever the input claims: a zip container is screened (entry
// count, declared sizes, checksums) before any workbook reader sees it, XML is streamed and never
// allowed a DTD entity, and texts are gathered and clipped cell by cell. The functions are pure
// functions of bytes: nothing is stored, cached or shared between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kw_base/error.hpp"
#include "kw_base/json.hpp"
#include "mail_core/engine.hpp"
#include "mail_core/services.hpp"

namespace kw::files_table {

// ---- Limits -------------------------------------------------------------------------------------

inline constexpr std::size_t MAX_FILE_BYTES = services::TABLE_MAX_FILE_BYTES;  // exactly 8 MiB is accepted
inline constexpr std::size_t MAX_ROWS = 1000;                                  // per sheet
inline constexpr std::size_t MAX_CELLS = 50;                                   // per row
inline constexpr std::size_t MAX_CELL_CHARS = 500;                             // then U+2026 is appended
inline constexpr std::size_t MAX_GATHER_BYTES = 2000;  // a character is added while the cell holds at most this
inline constexpr std::size_t MAX_SHEETS = 10;          // per workbook
inline constexpr std::size_t MAX_ZIP_ENTRIES = 10000;
inline constexpr std::uint64_t MAX_ZIP_UNPACKED = 67108864;    // sum of the declared unpacked sizes
inline constexpr std::size_t ZIP_SCREEN_READ = 16384;          // one read while screening an entry
inline constexpr std::size_t XML_READ = 8192;                  // one read while streaming an XML entry
inline constexpr std::size_t TEXT_BUDGET = 4194304;            // text bytes placed per workbook
inline constexpr std::size_t WINDOW_PRUNE_ENTRIES = 100000;    // an XLSX cell window is pruned past this
inline constexpr std::uint32_t MAX_ODS_SPACES = 64;            // one text:s adds at most this many
inline constexpr std::size_t MAX_XML_PARSER_MEMORY = 4194304;  // what one XML parser may allocate

// ---- Records ------------------------------------------------------------------------------------

struct SheetTable {
  std::string name;                            // "" for CSV and TSV
  std::vector<std::vector<std::string>> rows;  // every text has passed clip_cell
  bool truncated = false;                      // rows, cells or texts were left out
  bool operator==(const SheetTable&) const = default;
};

struct TablePreview {
  std::vector<SheetTable> sheets;  // document order; exactly one for CSV and TSV
  bool more_sheets = false;        // a workbook with more than MAX_SHEETS sheets
  bool operator==(const TablePreview&) const = default;
};

// {"moreSheets": bool, "sheets": [{"name", "rows", "truncated"}, ...]}, keys in byte order.
void to_json(Json& out, const SheetTable& sheet);
void to_json(Json& out, const TablePreview& preview);

// What a file's media type or name announces.
struct TableKind {
  enum class Type : std::uint8_t { Delimited, ZipWorkbook, LegacyXls };
  Type type = Type::Delimited;
  std::optional<char> delimiter;  // Delimited only: '\t' for TSV, none for CSV (chosen from the content)
  bool operator==(const TableKind&) const = default;
};

// What a zip container holds, told by its entry names.
enum class WorkbookFormat : std::uint8_t { Xlsx, Xlsb, Ods, Unknown };

// ---- Operations ---------------------------------------------------------------------------------

// The media type is compared whole (lower-case, without parameters, as the files cache records
// it); the extension is what follows the file name's last ".", ASCII-lower-cased. Absent when
// neither announces a table.
std::optional<TableKind> detect_kind(std::string_view content_type, std::string_view filename);

// The whole table step over a file's bytes. Refusals: "file_no_table", "file_too_large",
// "file_unreadable" (kind Refused). Never throws: any exception inside becomes "file_unreadable".
Result<TablePreview> build_table(std::string_view bytes, std::string_view content_type, std::string_view filename);

// Reads every entry of a zip container once, within the entry and size limits and with each
// entry's checksum verified, and tells its format. Any failure is "file_unreadable".
Result<WorkbookFormat> screen_zip(std::string_view bytes);

// CSV or TSV text (any bytes: invalid UTF-8 becomes U+FFFD) as one unnamed sheet.
SheetTable read_delimited(std::string_view bytes, std::optional<char> delimiter);

// The delimiter voted by the first line: ',', ';' or '\t'; ties go to the later of the three.
char choose_delimiter(std::string_view text);

// Line breaks become spaces; past MAX_CELL_CHARS characters the text is cut and U+2026 appended.
std::string clip_cell(std::string_view text);

// Workbook readers over bytes that passed screen_zip. Any failure is "file_unreadable".
Result<TablePreview> read_xlsx(std::string_view bytes);
Result<TablePreview> read_ods(std::string_view bytes);

// ---- Workbook cells -----------------------------------------------------------------------------

// A typed cell value of an XLSX sheet.
struct CellValue {
  struct Empty {};
  struct DateTime {
    double serial;
  };  // the serial day number, in either date system
  struct IsoText {
    std::string text;
  };  // an ISO date-time or duration text
  struct Error {};
  std::variant<Empty, std::int64_t, double, std::string, bool, DateTime, IsoText, Error> value;
};

// The text a cell shows: whole numbers below 10^15 as integers (negative zero as 0), other
// numbers as the shortest decimal that reads back the same, never with an exponent; booleans as
// "true"/"false"; every error as "#ERR". No calendar conversion of date serials.
std::string format_cell(const CellValue& value);

// ---- The engine method ---------------------------------------------------------------------------

// The file `part_id` of the account's files as a table: the file comes through the files cache
// (files::files_open, whose refusals pass unchanged), its kind and recorded size are checked, then
// one job of engine.workers() reads at most MAX_FILE_BYTES + 1 bytes of it and runs build_table.
// A file gone from the cache meanwhile is "file"; a job that throws is "file_unreadable".
Result<TablePreview> files_table(Engine& engine, std::string_view account_id, std::string_view part_id,
                                 const std::optional<std::string>& filename);
// The job of `files_table`: reads at most MAX_FILE_BYTES + 1 bytes of the file at `path` ("file"
// with the system's text when it cannot be read) and runs build_table on them.
Result<TablePreview> read_table(const std::string& path, std::string_view content_type, std::string_view filename);

// The three refusals of the table step (kind Refused).
ApiError no_table();    // "file_no_table"
ApiError too_large();   // "file_too_large"
ApiError unreadable();  // "file_unreadable": every reader failure ends in it

}  // namespace kw::files_table
