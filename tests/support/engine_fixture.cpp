/*
 * Opens an engine over the fixture's own folder, at construction and again on each reopen.
 */
#include "engine_fixture.hpp"

#include <stdexcept>

namespace kw::test {

EngineFixture::EngineFixture(std::string api_base) : api_base_(std::move(api_base)) {
  auto opened = reopen();
  if (!opened) throw std::runtime_error("fixture engine did not open: " + opened.error().message);
}

Result<std::shared_ptr<Engine>> EngineFixture::reopen() {
  // Drops only the fixture's reference: a copy from shared() keeps the old engine alive.
  engine_.reset();
  auto opened = Engine::open(EngineOptions{api_base_, dir_.path(), std::string(TEST_DB_KEY), false});
  if (opened) engine_ = *opened;
  return opened;
}

}  // namespace kw::test
