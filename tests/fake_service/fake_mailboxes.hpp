// The sign-in side of the fake service as a small stateful model: mailboxes with passwords,
// access and refresh tokens with lifetimes, and one device session per sign-in.
//
//   kw::test::FakeService fake;
//   kw::test::FakeMailboxes boxes(fake);            // routes under "/v1"
//   boxes.add({.id = "mb1", .address = "ann@x.test", .password = "pw"});
//   ... sign in through the engine ...
//   EXPECT_EQ(boxes.logins(), 1);
//
// Routes: POST /mailbox-auth/login, /mailbox-auth/refresh, /auth/sign-in; GET
// /mailbox-auth/devices; DELETE /mailbox-auth/devices/:id; POST and DELETE /mailbox/devices (one
// push registration per mailbox). Tokens are opaque and never expire on
// their own; a test ends them with `revoke_sessions`.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fake_service.hpp"

namespace kw::test {

struct FakeMailbox {
  std::string id;
  std::string address;  // lower case
  std::string password;
  std::string display_name;
  std::string color;
};

class FakeMailboxes {
 public:
  explicit FakeMailboxes(FakeService& fake, std::string prefix = "/v1");

  void add(FakeMailbox mailbox);

  // What every new session's answer says.
  void set_expires_in(std::string text);
  void set_issue_refresh(bool on);

  // Ends every session of the mailbox: its access and refresh tokens stop working.
  void revoke_sessions(const std::string& address);

  // The mailbox id a bearer token belongs to ("" when the token is unknown or ended).
  std::string mailbox_of_token(const std::string& token) const;
  int logins() const;
  int refreshes() const;
  std::vector<std::string> device_ids(const std::string& mailbox_id) const;
  // The push token registered for the mailbox as "platform:token" ("" when none).
  std::string push_registration(const std::string& mailbox_id) const;

 private:
  struct Session {
    std::string mailbox_id;
    std::string access;
    std::string refresh;
    std::string device_id;
    std::string device_name;
    std::string device_platform;
    bool ended = false;
  };
  FakeAnswer login(const FakeRequest& request, bool tagged);
  FakeAnswer refresh(const FakeRequest& request);
  FakeAnswer devices(const FakeRequest& request);
  FakeAnswer revoke(const FakeRequest& request);
  FakeAnswer register_push(const FakeRequest& request);
  FakeAnswer unregister_push(const FakeRequest& request);
  nlohmann::json answer_for(const Session& session, const FakeMailbox& mailbox) const;
  const Session* session_of_bearer(const FakeRequest& request) const;

  mutable std::mutex mu_;
  std::map<std::string, FakeMailbox> by_address_;
  std::vector<Session> sessions_;
  std::map<std::string, std::string> push_;  // mailbox id -> "platform:token"
  std::string expires_in_ = "3600";
  bool issue_refresh_ = true;
  std::uint64_t counter_ = 0;
  int logins_ = 0;
  int refreshes_ = 0;
};

}  // namespace kw::test
