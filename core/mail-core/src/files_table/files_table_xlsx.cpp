// The XLSX and XLSM reader: sheet names from the workbook and its relationships, shared strings,
// and each sheet's cells streamed into a window that starts at the sheet's first used cell.
//
// Element names are matched by their local part: producers differ in the prefix they give the
// spreadsheet namespace ("c", "x:c"), and no other vocabulary in these parts uses those names.
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "files_table/files_table_internal.hpp"

namespace kw::files_table {
namespace {

using detail::trim_ascii;
using detail::xml_attr;
using detail::XmlHandler;
using detail::ZipArchive;

std::string_view local_name(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The relationship id of a workbook's sheet ("r:id" as most write it, any prefix accepted).
std::optional<std::string_view> relationship_id(const char** attrs) {
  for (; attrs[0] != nullptr; attrs += 2) {
    const std::string_view name = attrs[0];
    if (name.size() > 3 && name.ends_with(":id")) return std::string_view(attrs[1]);
  }
  return std::nullopt;
}

// ---- Workbook and relationships -----------------------------------------------------------------

struct WorkbookSheet {
  std::string name;
  std::string relationship;
};

// Only the sheets that are read are kept; the others are counted.
class WorkbookHandler final : public XmlHandler {
 public:
  std::vector<WorkbookSheet> sheets;
  std::size_t count = 0;

  void start(std::string_view name, const char** attrs, bool) override {
    if (local_name(name) != "sheet") return;
    if (++count > MAX_SHEETS) return;
    sheets.push_back(
        {std::string(xml_attr(attrs, "name").value_or("")), std::string(relationship_id(attrs).value_or(""))});
  }
  void end(std::string_view) override {}
  void text(std::string_view) override {}
};

// Keeps the relationships of the sheets that are read, and the shared strings' target.
class RelationshipsHandler final : public XmlHandler {
 public:
  explicit RelationshipsHandler(const std::vector<WorkbookSheet>& sheets) {
    for (const auto& sheet : sheets) wanted_.insert(sheet.relationship);
  }

  std::unordered_map<std::string, std::string> target_by_id;
  std::optional<std::string> shared_strings;

  void start(std::string_view name, const char** attrs, bool) override {
    if (local_name(name) != "Relationship") return;
    if (xml_attr(attrs, "TargetMode").value_or("") == "External") return;
    const auto id = xml_attr(attrs, "Id");
    const auto target = xml_attr(attrs, "Target");
    if (!id || !target) return;
    if (xml_attr(attrs, "Type").value_or("").ends_with("/sharedStrings")) shared_strings = std::string(*target);
    if (wanted_.contains(std::string(*id))) target_by_id.emplace(std::string(*id), std::string(*target));
  }
  void end(std::string_view) override {}
  void text(std::string_view) override {}

 private:
  std::unordered_set<std::string> wanted_;
};

// A relationship target as an entry name: relative to the workbook's folder, or from the root.
std::string resolve_target(std::string_view base_dir, std::string_view target) {
  std::string joined =
      target.starts_with('/') ? std::string(target.substr(1)) : std::string(base_dir) + std::string(target);
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// ---- Shared strings -----------------------------------------------------------------------------

// Every string already clipped, kept end to end in one buffer: a table of millions of tiny
// strings costs four bytes of bookkeeping each.
struct SharedStrings {
  std::string data;
  std::vector<std::uint32_t> ends;

  std::size_t size() const { return ends.size(); }
  std::string_view at(std::size_t i) const {
    const std::uint32_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(data).substr(begin, ends[i] - begin);
  }
};

class SharedStringsHandler final : public XmlHandler {
 public:
  explicit SharedStringsHandler(SharedStrings& table) : table_(table) {}

  void start(std::string_view name, const char**, bool self_closing) override {
    const auto local = local_name(name);
    if (local == "si") {
      current_.clear();
      if (self_closing) push();
    } else if (local == "rPh") {
      // Phonetic runs are reading aids, not part of the text.
      if (!self_closing) ++phonetic_depth_;
    } else if (local == "t") {
      in_text_ = !self_closing && phonetic_depth_ == 0;
    }
  }
  void end(std::string_view name) override {
    const auto local = local_name(name);
    if (local == "t") {
      in_text_ = false;
    } else if (local == "rPh") {
      if (phonetic_depth_ > 0) --phonetic_depth_;
    } else if (local == "si") {
      push();
    }
  }
  void text(std::string_view text) override {
    if (in_text_) detail::gather(current_, text);
  }

 private:
  void push() {
    table_.data += clip_cell(current_);
    table_.ends.push_back(static_cast<std::uint32_t>(table_.data.size()));
    current_.clear();
  }

  SharedStrings& table_;
  std::string current_;
  int phonetic_depth_ = 0;
  bool in_text_ = false;
};

// ---- A sheet's cells ----------------------------------------------------------------------------

constexpr std::uint32_t NO_SHARED = 0xFFFFFFFF;

// A window entry: a shared string by its index (so a string repeated over the whole window is
// held once), or a text of its own.
struct WindowText {
  std::uint32_t shared = NO_SHARED;
  std::string own;
};

struct CellWindow {
  std::map<std::uint64_t, WindowText> cells;  // key: row << 32 | column
  std::uint32_t first_row = 0xFFFFFFFF;
  std::uint32_t first_column = 0xFFFFFFFF;
  bool truncated = false;
};

std::uint64_t cell_key(std::uint32_t row, std::uint32_t column) { return (std::uint64_t{row} << 32) | column; }
std::uint32_t key_row(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 32); }
std::uint32_t key_column(std::uint64_t key) { return static_cast<std::uint32_t>(key); }

bool outside_window(const CellWindow& window, std::uint32_t row, std::uint32_t column) {
  return static_cast<std::uint32_t>(row - window.first_row) > MAX_ROWS - 1 ||
         static_cast<std::uint32_t>(column - window.first_column) > MAX_CELLS - 1;
}

void drop_outside_window(CellWindow& window) {
  const auto removed = std::erase_if(window.cells, [&](const auto& entry) {
    return outside_window(window, key_row(entry.first), key_column(entry.first));
  });
  if (removed > 0) window.truncated = true;
}

template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  T value{};
  const auto result = std::from_chars(s.data(), s.data() + s.size(), value);
  if (result.ec != std::errc() || result.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

// A number as a sheet writes it ("3", "-0", "1E+20", "0.1"). Read in the C locale whatever the
// process's locale; the characters are checked first so that no hexadecimal, "inf" or "nan"
// text passes.
std::optional<double> parse_number(std::string_view text) {
  if (text.empty() || text.size() > 512) return std::nullopt;
  if (text.find_first_not_of("0123456789+-.eE") != std::string_view::npos) return std::nullopt;
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string copy(text);
  char* end = nullptr;
  const double value = strtod_l(copy.c_str(), &end, c_locale);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

// "C5" as zero-based (row 4, column 2).
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_reference(std::string_view ref) {
  std::uint64_t column = 0;
  std::size_t i = 0;
  for (; i < ref.size(); ++i) {
    char c = ref[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    column = column * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
    if (column > 0xFFFFFFFFull) return std::nullopt;
  }
  if (i == 0) return std::nullopt;
  const auto row = parse_unsigned<std::uint32_t>(ref.substr(i));
  if (!row || *row == 0) return std::nullopt;
  return std::pair{*row - 1, static_cast<std::uint32_t>(column - 1)};
}

class SheetHandler final : public XmlHandler {
 public:
  SheetHandler(const SharedStrings& shared, CellWindow& window) : shared_(shared), window_(window) {}

  void start(std::string_view name, const char** attrs, bool self_closing) override {
    const auto local = local_name(name);
    if (local == "sheetData") {
      in_data_ = !self_closing;
      return;
    }
    if (!in_data_) return;
    if (local == "row") {
      start_row(attrs);
    } else if (local == "c") {
      start_cell(attrs);
      if (self_closing) in_cell_ = false;  // no value: an empty cell only takes its column
    } else if (!in_cell_ || self_closing) {
      return;
    } else if (local == "v") {
      in_value_ = true;
      has_value_ = true;
    } else if (local == "is") {
      in_inline_ = true;
      has_inline_ = true;
    } else if (local == "rPh") {
      ++phonetic_depth_;
    } else if (local == "t") {
      in_text_ = in_inline_ && phonetic_depth_ == 0;
    }
  }

  void end(std::string_view name) override {
    const auto local = local_name(name);
    if (local == "sheetData") {
      in_data_ = false;
    } else if (!in_cell_) {
      return;
    } else if (local == "c") {
      finish_cell();
      in_cell_ = false;
    } else if (local == "v") {
      in_value_ = false;
    } else if (local == "is") {
      in_inline_ = false;
    } else if (local == "rPh") {
      if (phonetic_depth_ > 0) --phonetic_depth_;
    } else if (local == "t") {
      in_text_ = false;
    }
  }

  void text(std::string_view text) override {
    if (in_value_) {
      detail::gather(value_, text);
    } else if (in_text_) {
      detail::gather(inline_, text);
    }
  }

 private:
  void start_row(const char** attrs) {
    if (const auto r = xml_attr(attrs, "r")) {
      const auto number = parse_unsigned<std::uint32_t>(trim_ascii(*r));
      if (!number || *number == 0) {
        failed = true;
        return;
      }
      row_ = *number - 1;
    } else {
      row_ = next_row_;
    }
    next_row_ = row_ + 1;
    next_column_ = 0;
  }

  void start_cell(const char** attrs) {
    in_cell_ = true;
    if (const auto r = xml_attr(attrs, "r")) {
      const auto ref = parse_reference(trim_ascii(*r));
      if (!ref) {
        failed = true;
        return;
      }
      cell_row_ = ref->first;
      cell_column_ = ref->second;
    } else {
      cell_row_ = row_;
      cell_column_ = next_column_;
    }
    next_column_ = cell_column_ + 1;
    type_ = xml_attr(attrs, "t").value_or("n");
    value_.clear();
    inline_.clear();
    has_value_ = has_inline_ = in_value_ = in_inline_ = in_text_ = false;
    phonetic_depth_ = 0;
  }

  void finish_cell() {
    std::uint32_t shared = NO_SHARED;
    CellValue value;
    if (!read_value(shared, value) || failed) return;
    CellWindow& w = window_;
    w.first_row = std::min(w.first_row, cell_row_);
    w.first_column = std::min(w.first_column, cell_column_);
    if (outside_window(w, cell_row_, cell_column_)) {
      w.truncated = true;
      return;
    }
    // Formatting waits until the cell is known to be kept: most cells of a big sheet are not.
    WindowText text{shared, shared == NO_SHARED ? clip_cell(format_cell(value)) : std::string()};
    w.cells.insert_or_assign(cell_key(cell_row_, cell_column_), std::move(text));
    if (w.cells.size() > WINDOW_PRUNE_ENTRIES) drop_outside_window(w);
  }

  // The cell's value: a shared string's index or a typed value. False for an empty value (which
  // is skipped and moves nothing) and for a value that cannot be read (`failed` is then set).
  bool read_value(std::uint32_t& shared, CellValue& value) {
    const std::string_view v = value_;
    if (type_ == "s") {
      if (!has_value_) return false;
      const auto index = parse_unsigned<std::uint32_t>(trim_ascii(v));
      if (!index || *index >= shared_.size()) {
        failed = true;
        return false;
      }
      shared = *index;
      return true;
    }
    if (type_ == "inlineStr") {
      if (has_inline_) {
        value.value = std::move(inline_);
      } else if (has_value_) {
        value.value = std::string(v);
      } else {
        return false;
      }
    } else if (!has_value_) {
      return false;
    } else if (type_ == "str") {
      value.value = std::string(v);
    } else if (type_ == "e") {
      value.value = CellValue::Error{};
    } else if (type_ == "d") {
      value.value = CellValue::IsoText{std::string(v)};
    } else if (type_ == "b") {
      const auto b = trim_ascii(v);
      if (b == "1" || b == "true") {
        value.value = true;
      } else if (b == "0" || b == "false") {
        value.value = false;
      } else {
        failed = true;
        return false;
      }
    } else if (type_ == "n") {
      const std::string_view text = trim_ascii(v);
      if (text.empty()) return false;
      const auto number = parse_number(text);
      if (!number) {
        failed = true;
        return false;
      }
      value.value = *number;
    } else {
      failed = true;
      return false;
    }
    return true;
  }

  const SharedStrings& shared_;
  CellWindow& window_;
  bool in_data_ = false;
  std::uint32_t row_ = 0;
  std::uint32_t next_row_ = 0;
  std::uint32_t next_column_ = 0;
  bool in_cell_ = false;
  std::uint32_t cell_row_ = 0;
  std::uint32_t cell_column_ = 0;
  std::string type_;
  std::string value_;
  std::string inline_;
  bool has_value_ = false;
  bool has_inline_ = false;
  bool in_value_ = false;
  bool in_inline_ = false;
  bool in_text_ = false;
  int phonetic_depth_ = 0;
};

Result<void> parse_entry(const ZipArchive& archive, const std::string& name, XmlHandler& handler) {
  const auto index = archive.locate(name);
  if (!index) return fail(unreadable());
  return detail::parse_xml_entry(archive, *index, handler);
}

// Places the window's entries into a grid from its first row and column, within the budget.
SheetTable window_to_sheet(std::string name, CellWindow& window, const SharedStrings& shared, std::size_t& budget) {
  drop_outside_window(window);
  SheetTable sheet{std::move(name), {}, window.truncated};
  if (window.cells.empty()) return sheet;
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  for (const auto& [key, text] : window.cells) {
    height = std::max(height, key_row(key) - window.first_row + 1);
    width = std::max(width, key_column(key) - window.first_column + 1);
  }
  sheet.rows.assign(height, std::vector<std::string>(width));
  for (auto& [key, text] : window.cells) {
    const std::string_view value = text.shared == NO_SHARED ? std::string_view(text.own) : shared.at(text.shared);
    if (value.size() > budget) {
      sheet.truncated = true;
      budget = 0;
      continue;
    }
    budget -= value.size();
    sheet.rows[key_row(key) - window.first_row][key_column(key) - window.first_column] = std::string(value);
  }
  return sheet;
}

}  // namespace

Result<TablePreview> read_xlsx(std::string_view bytes) {
  auto archive = ZipArchive::open(bytes);
  if (!archive) return fail(archive.error());

  WorkbookHandler workbook;
  if (auto parsed = parse_entry(*archive, "xl/workbook.xml", workbook); !parsed) return fail(parsed.error());
  RelationshipsHandler relationships(workbook.sheets);
  if (archive->locate("xl/_rels/workbook.xml.rels")) {
    if (auto parsed = parse_entry(*archive, "xl/_rels/workbook.xml.rels", relationships); !parsed) {
      return fail(parsed.error());
    }
  }

  SharedStrings shared;
  const std::string shared_name =
      relationships.shared_strings ? resolve_target("xl/", *relationships.shared_strings) : "xl/sharedStrings.xml";
  if (archive->locate(shared_name)) {
    SharedStringsHandler handler(shared);
    if (auto parsed = parse_entry(*archive, shared_name, handler); !parsed) return fail(parsed.error());
  }

  TablePreview preview;
  std::size_t budget = TEXT_BUDGET;
  for (const auto& entry : workbook.sheets) {
    const auto target = relationships.target_by_id.find(entry.relationship);
    if (target == relationships.target_by_id.end()) return fail(unreadable());
    CellWindow window;
    SheetHandler handler(shared, window);
    if (auto parsed = parse_entry(*archive, resolve_target("xl/", target->second), handler); !parsed) {
      return fail(parsed.error());
    }
    preview.sheets.push_back(window_to_sheet(entry.name, window, shared, budget));
  }
  preview.more_sheets = workbook.count > MAX_SHEETS;
  return preview;
}

}  // namespace kw::files_table
