// The fixture of the endpoint tests: a service client pointed at a loopback fake ("/v1").
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "mail_api/client.hpp"

namespace kw::api {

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
