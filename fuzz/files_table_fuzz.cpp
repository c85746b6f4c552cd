// build_table over raw bytes, under every announced kind.
#include "files_table_inputs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kw::fuzz::table_from_bytes(data, size);
  return 0;
}
