// The readers of what a part answer and the live event stream bring (the event-stream parser fed
// in pieces, a part's content type and its data URL form, the part cache's file names) on
// arbitrary bytes.
#include <cstdio>
#include <cstdlib>

#include "stream_reader_inputs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = kw::fuzz::read_stream_input(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "stream reader: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
