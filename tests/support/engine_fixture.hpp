// A fixture engine: a temporary data directory, a real SQLCipher store and a service base that
// points nowhere unless a test passes one (a fake service's URL).
//
//   kw::test::EngineFixture fx;                 // opened, background off
//   auto answer = kw::rpc::call(fx.engine(), "settings", {});
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "mail_core/engine.hpp"
#include "test_support.hpp"

namespace kw::test {

// A fixed valid key for test stores.
inline constexpr std::string_view TEST_DB_KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class EngineFixture {
 public:
  explicit EngineFixture(std::string api_base = "http://127.0.0.1:9/v1");
  Engine& engine() { return *engine_; }
  std::shared_ptr<Engine> shared() { return engine_; }
  const std::filesystem::path& data_dir() const { return dir_.path(); }
  // Opens another engine over the same folder (after dropping this one).
  Result<std::shared_ptr<Engine>> reopen();

 private:
  TempDir dir_;
  std::string api_base_;
  std::shared_ptr<Engine> engine_;
};

// The engine events waiting on a receiver, in order; lag and close marks are skipped.
inline std::vector<EngineEvent> drain_events(rt::Broadcast<EngineEvent>::Receiver& events) {
  std::vector<EngineEvent> out;
  while (auto item = events.try_recv()) {
    if (auto* event = std::get_if<EngineEvent>(&*item)) out.push_back(*event);
  }
  return out;
}

}  // namespace kw::test
