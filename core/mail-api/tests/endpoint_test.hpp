// The fixture of the endpoint tests: a service client pointed at a loopback fake ("/v1"), and
// the outcome of a record's reader.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "kw_base/json.hpp"
#include "mail_api/client.hpp"

namespace kw::api {

// What a record's reader makes of a JSON text (parsed as the client parses answers): "ok", or
// the reader's refusal.
template <class T>
std::string outcome(const std::string& text) {
  auto value = kw::json::parse(text, kw::json::Repeats::Noted);
  if (!value) return "not json";
  auto decoded = T::deserialize(*value);
  return decoded ? "ok" : decoded.error();
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = ApiClient::create(fake_.url("/v1"));
    ASSERT_TRUE(made);
    client_ = *made;
  }
  test::FakeService fake_;
  std::shared_ptr<ApiClient> client_;
};

}  // namespace kw::api
