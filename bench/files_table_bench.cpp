// Table previews against the cost of merely reading the same bytes.
//
// Each benchmark reports, beside its time:
//   x_baseline  its time over the baseline's, measured in the same run on the same bytes
//               (CSV: a bare line scan; workbooks: inflating every entry and parsing the XML
//               entries with empty expat handlers);
//   peak_MiB    the peak resident memory of one preview above what was resident before it
//               (the input is already resident then).
// Targets: an 8 MiB CSV under 150 ms, the XLSX within 2x its baseline, peak under 64 MiB.
#include <expat.h>
#include <malloc.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../fuzz/files_table_inputs.hpp"
#include "files_table/files_table.hpp"

namespace {

using kw::files_table::build_table;

// ---- Measuring ----------------------------------------------------------------------------------

double seconds_of(const std::function<void()>& work, int runs = 5) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return 0;
}

// Peak resident memory of one run of `work` above the memory resident before it.
double peak_mib_of(const std::function<void()>& work) {
  malloc_trim(0);                                 // freed heap would otherwise be reused without showing in the peak
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
  const long before = status_kib("VmRSS:");
  work();
  return static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
}

void run(benchmark::State& state, const std::string& bytes, const char* name,
         const std::function<void(const std::string&)>& baseline) {
  const auto preview = [&] {
    auto result = build_table(bytes, "", name);
    if (!result) state.SkipWithError(result.error().code.c_str());
    benchmark::DoNotOptimize(result);
  };
  const double base = seconds_of([&] { baseline(bytes); });
  const double peak = peak_mib_of(preview);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) preview();
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["x_baseline"] = ours / base;
  state.counters["baseline_ms"] = base * 1000;
  state.counters["peak_MiB"] = peak;
  state.counters["input_MiB"] = static_cast<double>(bytes.size()) / 1048576.0;
}

// ---- Baselines ----------------------------------------------------------------------------------

void line_scan(const std::string& bytes) {
  std::size_t lines = 0;
  for (const char* p = bytes.data();
       (p = static_cast<const char*>(std::memchr(p, '\n', bytes.data() + bytes.size() - p))); ++p) {
    ++lines;
  }
  benchmark::DoNotOptimize(lines);
}

void XMLCALL no_start(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL no_end(void*, const XML_Char*) {}
void XMLCALL no_text(void*, const XML_Char*, int) {}

// Inflates every entry; the XML ones also go through expat with empty handlers.
void inflate_and_parse(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  std::vector<char> buffer(8192);
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    const std::string_view name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    XML_Parser parser = name.ends_with(".xml") || name.ends_with(".rels") ? XML_ParserCreate(nullptr) : nullptr;
    if (parser != nullptr) {
      XML_SetElementHandler(parser, no_start, no_end);
      XML_SetCharacterDataHandler(parser, no_text);
    }
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    zip_int64_t n = 0;
    while ((n = zip_fread(file, buffer.data(), buffer.size())) > 0) {
      if (parser != nullptr) XML_Parse(parser, buffer.data(), static_cast<int>(n), XML_FALSE);
    }
    if (parser != nullptr) {
      XML_Parse(parser, nullptr, 0, XML_TRUE);
      XML_ParserFree(parser);
    }
    zip_fclose(file);
  }
  zip_discard(archive);
  zip_error_fini(&error);
}

// ---- Inputs -------------------------------------------------------------------------------------

// 1000 lines of 200 quoted and plain fields, filled to 8 MiB: every byte is parsed.
const std::string& wide_csv() {
  static const std::string bytes = [] {
    std::string line;
    for (int f = 0; f < 200; ++f)
      line += (f % 2 ? "\"quoted, text " : "plain text value ") + std::to_string(f) + (f % 2 ? "\"," : ",");
    std::string out;
    while (out.size() + line.size() + 1 <= kw::files_table::MAX_FILE_BYTES) out += line + "\n";
    out.resize(kw::files_table::MAX_FILE_BYTES, 'x');
    return out;
  }();
  return bytes;
}

// 8 MiB of short lines: the parse stops at the 1000th; the UTF-8 check still sees every byte.
const std::string& long_csv() {
  static const std::string bytes = [] {
    std::string out;
    for (int i = 0; out.size() < kw::files_table::MAX_FILE_BYTES; ++i)
      out += std::to_string(i) + ",name " + std::to_string(i) + ";x\n";
    out.resize(kw::files_table::MAX_FILE_BYTES);
    return out;
  }();
  return bytes;
}

// One sheet of 1,000,000 cells (100,000 rows of 10) holding the numbers 1 to 1,000,000.
const std::string& million_cell_xlsx() {
  static const std::string bytes = [] {
    std::string sheet = R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="main"><sheetData>)";
    int n = 0;
    for (int r = 1; r <= 100000; ++r) {
      sheet += "<row r=\"" + std::to_string(r) + "\">";
      for (char c = 'A'; c < 'A' + 10; ++c)
        sheet += std::string("<c r=\"") + c + std::to_string(r) + "\"><v>" + std::to_string(++n) + "</v></c>";
      sheet += "</row>";
    }
    sheet += "</sheetData></worksheet>";
    return kw::fuzz::zip_of({
        {"xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets><sheet name="Numbers" r:id="rId1"/></sheets></workbook>)"},
        {"xl/_rels/workbook.xml.rels",
         R"(<Relationships><Relationship Id="rId1" Type="t/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
        {"xl/worksheets/sheet1.xml", sheet},
    });
  }();
  return bytes;
}

// Ten sheets whose rows and cells repeat up to the full width and height of a sheet.
const std::string& repeated_ods() {
  static const std::string bytes = [] {
    std::string content =
        R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="o" xmlns:table="t" xmlns:text="x">)"
        R"(<office:body><office:spreadsheet>)";
    for (int s = 0; s < 10; ++s) {
      content += "<table:table table:name=\"S" + std::to_string(s) + "\">";
      for (int r = 0; r < 200; ++r) {
        content +=
            R"(<table:table-row table:number-rows-repeated="5000">)"
            R"(<table:table-cell table:number-columns-repeated="16000"/>)"
            R"(<table:table-cell office:value="1" table:number-columns-repeated="1000000"><text:p>1</text:p></table:table-cell>)"
            R"(</table:table-row>)";
      }
      content +=
          R"(<table:table-row table:number-rows-repeated="1048576"><table:table-cell table:number-columns-repeated="16384"/></table:table-row>)";
      content += "</table:table>";
    }
    content += "</office:spreadsheet></office:body></office:document-content>";
    return kw::fuzz::zip_of({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", content}});
  }();
  return bytes;
}

void BM_CsvWide8MiB(benchmark::State& state) { run(state, wide_csv(), "wide.csv", line_scan); }
void BM_CsvLong8MiB(benchmark::State& state) { run(state, long_csv(), "long.csv", line_scan); }
void BM_Xlsx1MCells(benchmark::State& state) { run(state, million_cell_xlsx(), "numbers.xlsx", inflate_and_parse); }
void BM_OdsRepeated(benchmark::State& state) { run(state, repeated_ods(), "repeated.ods", inflate_and_parse); }

BENCHMARK(BM_CsvWide8MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CsvLong8MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xlsx1MCells)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OdsRepeated)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
