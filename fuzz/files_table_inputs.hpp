// How the table fuzz targets turn fuzz bytes into table-step calls, shared with the unit test that
// replays their regression corpora (fuzz/corpus/files_table, fuzz/corpus/files_table_zip).
#pragma once

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files_table/files_table.hpp"

namespace kw::fuzz {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// A zip archive in memory holding `entries` (deflated, or stored when `deflate` is false).
inline std::string zip_of(const ZipEntries& entries, bool deflate = true) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = buffer == nullptr ? nullptr : zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  zip_error_fini(&error);
  if (archive == nullptr) std::abort();
  zip_source_keep(buffer);
  for (const auto& [name, data] : entries) {
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) std::abort();
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  if (zip_close(archive) != 0) std::abort();
  std::string out;
  if (zip_source_open(buffer) == 0) {
    zip_source_seek(buffer, 0, SEEK_END);
    out.resize(static_cast<std::size_t>(zip_source_tell(buffer)));
    zip_source_seek(buffer, 0, SEEK_SET);
    if (zip_source_read(buffer, out.data(), out.size()) != static_cast<zip_int64_t>(out.size())) std::abort();
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  return out;
}

// Every successful preview must be writable as JSON (valid UTF-8 throughout) and within limits.
inline void check_preview(const Result<files_table::TablePreview>& preview) {
  if (!preview) return;
  if (preview->sheets.size() > files_table::MAX_SHEETS) std::abort();
  for (const auto& sheet : preview->sheets) {
    if (sheet.rows.size() > files_table::MAX_ROWS) std::abort();
    for (const auto& row : sheet.rows) {
      if (row.size() > files_table::MAX_CELLS) std::abort();
    }
  }
  (void)Json(*preview).dump();
}

// Raw bytes: the first byte picks the file name (and so the announced kind), the rest is the file.
inline void table_from_bytes(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view names[] = {"a.csv", "a.tsv", "a.xlsx", "a.ods", "a.xls", "a.txt"};
  if (size == 0) return;
  const std::string_view name = names[data[0] % std::size(names)];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  check_preview(files_table::build_table(bytes, "", name));
}

// Bytes inside a valid zip: the first byte picks an XLSX or an ODS layout, the rest is cut at
// every 0xFF byte into the layout's entries in turn; entries not given keep a valid default.
inline void table_from_zip_parts(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  ZipEntries entries;
  if (data[0] % 2 == 0) {
    entries = {
        {"xl/worksheets/sheet1.xml", ""},
        {"xl/sharedStrings.xml", "<sst><si><t>s</t></si></sst>"},
        {"xl/workbook.xml", R"(<workbook><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)"},
        {"xl/_rels/workbook.xml.rels",
         R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>)"},
    };
  } else {
    entries = {{"content.xml", ""}};
  }
  std::size_t part = 0;
  std::string current;
  for (std::size_t i = 1; i <= size; ++i) {
    if (i == size || data[i] == 0xFF) {
      if (part < entries.size()) entries[part].second = current;
      ++part;
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  const std::string archive = zip_of(entries, /*deflate=*/false);
  check_preview(files_table::build_table(archive, "", data[0] % 2 == 0 ? "a.xlsx" : "a.ods"));
}

}  // namespace kw::fuzz
