// The ODS reader: one streamed walk over "content.xml". Element names are matched whole, as
// written, prefixes included. Repeated rows and cells cost a counter, never a copy, until a row
// with content has to be placed.
#include <algorithm>
#include <charconv>
#include <limits>

#include "files_table/files_table_internal.hpp"

namespace kw::files_table {
namespace {

using detail::xml_attr;

// Compares against max - a, because a + b could wrap before it was tested. With a = 4294967290 and
// b = 10, max - a is 5, so the result is 4294967295.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// An unsigned decimal with at most one leading "+"; anything else, 0 or an overflow count as 1.
std::uint32_t repeat_count(const char** attrs, std::string_view name) {
  const auto raw = xml_attr(attrs, name);
  if (!raw) return 1;
  std::string_view s = detail::trim_ascii(*raw);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return 1;
  std::uint32_t value = 0;
  const auto result = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars stops quietly at the first character that is not a digit, so the end pointer is
  // checked too: "12x" gives 1, not 12.
  if (result.ec != std::errc() || result.ptr != s.data() + s.size() || value == 0) return 1;
  return value;
}

// The `value` comes from an attribute and is only the fallback; `text` is gathered from the cell's
// paragraphs and wins when it is not empty.
struct OdsCell {
  std::string value;
  std::string text;
  std::uint32_t repeat = 1;
  std::uint32_t paragraphs = 0;
};

struct OdsRow {
  std::vector<std::string> cells;  // only as long as the last non-empty text placed in it
  // The next free column. Blank cells advance it without growing `cells`, so it is never less than
  // `cells.size()`.
  std::uint32_t column = 0;
  std::uint32_t repeat = 1;
};

struct OdsSheet {
  std::string name;
  std::vector<std::vector<std::string>> rows;
  // Blank rows met since the last placed row. They become real rows only when another row with
  // content follows.
  std::uint32_t pending_empty_rows = 0;
  bool truncated = false;
};

// The order is the precedence: the first attribute present is taken, even when it is empty.
constexpr std::string_view VALUE_ATTRIBUTES[] = {"office:string-value", "office:value", "office:date-value",
                                                 "office:time-value", "office:boolean-value"};

OdsCell ods_cell_value(const char** attrs) {
  OdsCell cell;
  for (const auto name : VALUE_ATTRIBUTES) {
    if (const auto value = xml_attr(attrs, name)) {
      cell.value = std::string(*value);
      break;
    }
  }
  cell.repeat = repeat_count(attrs, "table:number-columns-repeated");
  return cell;
}

// Blank cells only move the column. From column 2, a text repeated 3 times sets the column to 5,
// pads `cells` to 2 entries and appends 3 copies.
void finish_ods_cell(OdsRow& row, const OdsCell& cell, bool& truncated) {
  const std::string text = clip_cell(cell.text.empty() ? cell.value : cell.text);
  const std::uint32_t start = row.column;
  const std::uint32_t end = saturating_add(start, cell.repeat);
  row.column = end;
  if (text.empty()) return;
  // Checked after the blank return, so a long run of empty cells past the limit does not mark the
  // sheet as truncated.
  if (end > MAX_CELLS) truncated = true;
  if (start >= MAX_CELLS) return;
  // This only pads, never cuts, since `cells` is no longer than the column the cell starts at.
  row.cells.resize(start);
  row.cells.insert(row.cells.end(), std::min<std::size_t>(end, MAX_CELLS) - start, text);
}

void push_ods_row(OdsSheet& sheet, const std::vector<std::string>& cells, std::uint32_t repeat, std::size_t& budget) {
  const bool has_text = std::any_of(cells.begin(), cells.end(), [](const std::string& t) { return !t.empty(); });
  if (!has_text) {
    // Blank rows before the first row with content vanish; after the last one they never appear.
    if (!sheet.rows.empty()) sheet.pending_empty_rows = saturating_add(sheet.pending_empty_rows, repeat);
    return;
  }
  // Cannot wrap: both places that add rows are bounded by `room`, so the count stays within
  // MAX_ROWS. With room for 3, 2 pending rows and a repeat of 5, the result is 2 blank rows, 1
  // copy and a truncated sheet.
  std::size_t room = MAX_ROWS - sheet.rows.size();
  const std::size_t pending = std::min<std::size_t>(room, sheet.pending_empty_rows);
  sheet.rows.resize(sheet.rows.size() + pending);
  room -= pending;
  const std::size_t copies = std::min<std::size_t>(room, repeat);
  if (room < repeat || pending < sheet.pending_empty_rows) sheet.truncated = true;
  sheet.pending_empty_rows = 0;
  for (std::size_t i = 0; i < copies; ++i) {
    std::vector<std::string> row;
    row.reserve(cells.size());
    for (const auto& text : cells) {
      // A text that does not fit is left blank so that later columns keep their place. Zeroing the
      // budget also blanks every later non-empty text, in this sheet and the following ones; empty
      // texts still pass.
      if (text.size() > budget) {
        sheet.truncated = true;
        budget = 0;
        row.emplace_back();
      } else {
        budget -= text.size();
        row.push_back(text);
      }
    }
    sheet.rows.push_back(std::move(row));
  }
}

// Removes the blank columns that all rows with text share. For {"", "a"} and {"", "", "b"}, k is
// 1, leaving {"a"} and {"", "b"}.
SheetTable trim_leading_columns(OdsSheet&& sheet) {
  std::size_t k = std::numeric_limits<std::size_t>::max();
  for (const auto& row : sheet.rows) {
    const auto first = std::find_if(row.begin(), row.end(), [](const std::string& t) { return !t.empty(); });
    if (first != row.end()) k = std::min(k, static_cast<std::size_t>(first - row.begin()));
  }
  // k keeps its maximum when no row has text, which happens when the budget blanked everything;
  // nothing is cut then.
  if (k != std::numeric_limits<std::size_t>::max() && k > 0) {
    for (auto& row : sheet.rows)
      row.erase(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(std::min(k, row.size())));
  }
  return SheetTable{std::move(sheet.name), std::move(sheet.rows), sheet.truncated};
}

void append_spaces(std::string& text, std::size_t n) { text.append(n, ' '); }

// Rows and cells are opened and closed only at table depth 1. A cell is placed when it ends, once
// its text is complete, and a row goes to the sheet when it ends.
class ContentHandler final : public detail::XmlHandler {
 public:
  TablePreview preview;

  void start(std::string_view name, const char** attrs, bool self_closing) override {
    if (name == "table:table") {
      if (self_closing) return;
      if (depth_ > 0) {
        ++depth_;
      } else if (preview.sheets.size() >= MAX_SHEETS) {
        // Set only when a further top-level table starts, so a document with exactly MAX_SHEETS
        // tables does not report more.
        preview.more_sheets = true;
        done = true;
      } else {
        sheet_ = OdsSheet{std::string(xml_attr(attrs, "table:name").value_or("")), {}, 0, false};
        depth_ = 1;
      }
    } else if (name == "table:table-row") {
      if (depth_ != 1) return;
      if (!self_closing) {
        row_ = OdsRow{{}, 0, repeat_count(attrs, "table:number-rows-repeated")};
      } else if (sheet_) {
        push_ods_row(*sheet_, {}, repeat_count(attrs, "table:number-rows-repeated"), budget_);
      }
    } else if (name == "table:table-cell" || name == "table:covered-table-cell") {
      // Cells of a nested table must not replace the open outer cell, which is still gathering
      // their text.
      if (depth_ != 1) return;
      if (!self_closing) {
        cell_ = ods_cell_value(attrs);
      } else if (sheet_ && row_) {
        finish_ods_cell(*row_, ods_cell_value(attrs), sheet_->truncated);
      }
    } else if (name == "office:annotation") {
      // An annotation has paragraphs of its own; counting its depth keeps them out of the cell's
      // text.
      if (!self_closing) ++annotation_depth_;
    } else if (name == "text:p" || name == "text:h") {
      if (!gathering()) return;
      // Paragraphs are joined by one space: "a" and "b" become "a b".
      if (cell_->paragraphs > 0) append_spaces(cell_->text, 1);
      ++cell_->paragraphs;
    } else if (name == "text:s") {
      // The cap keeps a huge count in the attribute from swelling the text.
      if (gathering()) append_spaces(cell_->text, std::min(repeat_count(attrs, "text:c"), MAX_ODS_SPACES));
    } else if (name == "text:tab" || name == "text:line-break") {
      if (gathering()) append_spaces(cell_->text, 1);
    }
  }

  void end(std::string_view name) override {
    if (name == "table:table") {
      if (depth_ >= 2) {
        --depth_;
        return;
      }
      depth_ = 0;
      if (sheet_) preview.sheets.push_back(trim_leading_columns(std::move(*sheet_)));
      // A moved-from optional still holds a value, so only the reset marks the sheet as closed.
      sheet_.reset();
    } else if (name == "table:table-row") {
      if (depth_ != 1 || !row_) return;
      OdsRow row = std::move(*row_);
      row_.reset();
      if (sheet_) push_ods_row(*sheet_, row.cells, row.repeat, budget_);
    } else if (name == "table:table-cell" || name == "table:covered-table-cell") {
      if (depth_ != 1 || !cell_) return;
      OdsCell cell = std::move(*cell_);
      cell_.reset();
      if (sheet_ && row_) finish_ods_cell(*row_, cell, sheet_->truncated);
    } else if (name == "office:annotation") {
      if (annotation_depth_ > 0) --annotation_depth_;
    }
  }

  void text(std::string_view text) override {
    if (gathering() && cell_->paragraphs > 0) detail::gather(cell_->text, text);
  }

 private:
  // A cell is gathering while it is open, outside any annotation, and within the gather limit.
  // The table depth is no part of it: a table nested in a cell adds to that cell.
  bool gathering() const { return cell_ && annotation_depth_ == 0 && cell_->text.size() <= MAX_GATHER_BYTES; }

  std::optional<OdsSheet> sheet_;
  std::optional<OdsRow> row_;
  std::optional<OdsCell> cell_;
  std::uint32_t depth_ = 0;
  std::uint32_t annotation_depth_ = 0;
  // One budget for the whole document, spent in reading order, so earlier sheets are served first.
  std::size_t budget_ = TEXT_BUDGET;
};

}  // namespace

// A missing "content.xml" or a failed parse fails the whole read; sheets already finished are not
// returned.
Result<TablePreview> read_ods(std::string_view bytes) {
  auto archive = detail::ZipArchive::open(bytes);
  if (!archive) return fail(archive.error());
  const auto content = archive->locate("content.xml");
  if (!content) return fail(unreadable());
  ContentHandler handler;
  if (auto parsed = detail::parse_xml_entry(*archive, *content, handler); !parsed) return fail(parsed.error());
  return std::move(handler.preview);
}

}  // namespace kw::files_table
