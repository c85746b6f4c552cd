// build_table over workbook parts inside a valid zip, so the XML readers see the bytes.
#include "files_table_inputs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kw::fuzz::table_from_zip_parts(data, size);
  return 0;
}
