// Every input of the service-answer, stream-reader and `mail` fuzz corpora, replayed through the
// targets' own drivers: seeds and every input a fuzzing run once found wrong stay checked by the
// unit suite.
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "mail_rpc_inputs.hpp"
#include "service_answer_inputs.hpp"
#include "stream_reader_inputs.hpp"
#include "test_support.hpp"

namespace kw::fuzz {
namespace {

using Driver = std::function<std::string(const std::uint8_t*, std::size_t)>;

void replay(std::string_view target, const Driver& run) {
  const std::filesystem::path dir = std::filesystem::path(KW_FUZZ_CORPUS_DIR) / target;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string bytes = test::read_file(entry.path());
    EXPECT_EQ(run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "") << entry.path();
    ++replayed;
  }
  EXPECT_GT(replayed, 0u);
}

TEST(FuzzCorpus, ServiceAnswers) { replay("service_answer", decode_service_answer); }

TEST(FuzzCorpus, StreamReaders) { replay("stream_reader", read_stream_input); }

TEST(FuzzCorpus, MailCalls) {
  test::EngineFixture fx{std::string(CLOSED_SERVICE)};
  replay("mail_rpc", [&](const std::uint8_t* data, std::size_t size) { return call_mail(fx.engine(), data, size); });
}

}  // namespace
}  // namespace kw::fuzz
