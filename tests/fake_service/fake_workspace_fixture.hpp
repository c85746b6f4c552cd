// A fake service with one workspace operator (op@x.test, granted ann@x.test) signed in, and a
// helper that sends a workspace request with its token: the fixture of the workspace route tests.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "fake_mail.hpp"
#include "mail_api/client.hpp"

namespace kw::test {

class FakeWorkspaceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    boxes_.add({.id = "mb1", .address = "ann@x.test", .password = "pw", .display_name = "", .color = ""});
    boxes_.add_operator({.email = "op@x.test", .password = "pw-op", .code = "", .addresses = {"ann@x.test"}});
    auto login = client_->send(client_->unauthenticated(api::Method::Post, "/auth/login")
                                   .json_body({{"email", "op@x.test"}, {"password", "pw-op"}}));
    ASSERT_TRUE(login);
    token_ = (*login)["token"].get<std::string>();
  }

  // The status and body (JSON when it parses, else the text) of a request.
  std::pair<int, nlohmann::json> call(api::Method method, const std::string& path, const nlohmann::json& body = nullptr,
                                      const std::string& token = "") {
    auto request = client_->request(method, path, token.empty() ? token_ : token);
    if (!body.is_null()) request = std::move(request).json_body(body);
    auto answer = client_->fetch(std::move(request));
    EXPECT_TRUE(answer);
    if (!answer) return {0, nlohmann::json()};
    const nlohmann::json parsed = nlohmann::json::parse(answer->body, nullptr, false);
    return {answer->head.status, parsed.is_discarded() ? nlohmann::json(answer->body) : parsed};
  }

  FakeService fake_;
  FakeMailboxes boxes_{fake_};
  FakeMail mail_{fake_, boxes_};
  std::shared_ptr<api::ApiClient> client_ = api::ApiClient::create(fake_.url("/v1")).value();
  std::string token_;
};

}  // namespace kw::test
