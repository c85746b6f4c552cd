// The decoders of what the mailbox service sends (answer records, error answers, Retry-After,
// time texts, the JSON parse with its repeats noted) on arbitrary bytes.
#include <cstdio>
#include <cstdlib>

#include "service_answer_inputs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = kw::fuzz::decode_service_answer(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "service answer: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
