// The sign-in side of the fake service as a small stateful model: mailboxes with passwords,
// access and refresh tokens with lifetimes, and one device session per sign-in.
//
//   kw::test::FakeService fake;
//   kw::test::FakeMailboxes boxes(fake);            // routes under "/v1"
//   boxes.add({.id = "mb1", .address = "ann@x.test", .password = "pw"});
//   ... sign in through the engine ...
//   EXPECT_EQ(boxes.logins(), 1);
//
// Workspace accounts (operators) sign in with a password and, when they have one, a six-digit
// code; each grants a list of mailboxes that POST /mailbox-auth/operator signs in at once.
//
// Routes: POST /mailbox-auth/login, /mailbox-auth/refresh, /auth/sign-in, /auth/login,
// /auth/2fa/login, /auth/session/renew, /mailbox-auth/operator, /auth/google/app-session; GET
// /mailbox-auth/devices, /auth/google and /auth/apple (the browser pages); DELETE
// /mailbox-auth/devices/:id; POST and DELETE /mailbox/devices (one push registration per
// mailbox). Tokens are opaque and never expire on their own; a test ends them with
// `revoke_sessions`.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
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

struct FakeOperator {
  std::string email;  // lower case
  std::string password;
  std::string code;                    // the six-digit code it asks for; empty: none
  std::vector<std::string> addresses;  // the mailboxes it grants
};

class FakeMailboxes {
 public:
  explicit FakeMailboxes(FakeService& fake, std::string prefix = "/v1");

  void add(FakeMailbox mailbox);
  // The mailbox with that id; none when there is none.
  std::optional<FakeMailbox> mailbox_by_id(const std::string& id) const;
  // The mailbox with that address (any case); none when there is none.
  std::optional<FakeMailbox> mailbox_by_address(const std::string& address) const;
  // The display name the service gives the mailbox from now on ("": none).
  void set_display_name(const std::string& address, std::string name);

  void add_operator(FakeOperator op);
  void set_granted(const std::string& email, std::vector<std::string> addresses);
  // The "exp" claim (Unix seconds) of the workspace tokens issued from now on; none: no claim.
  void set_workspace_exp(std::optional<std::int64_t> exp);
  // Ends every workspace token of the operator.
  void end_workspace_tokens(const std::string& email);
  int operator_logins() const;
  int workspace_renewals() const;
  int operator_sign_ins() const;
  // Google and Apple sign-in polls answered so far (a poll counts once its answer is decided).
  int app_sessions_answered() const;

  // Google and Apple: the browser sign-in of `challenge` has ended as that operator; the next
  // poll with its verifier answers as the operator's password login does, with its email.
  // Until then a poll answers {"pending": true}.
  void complete_browser_sign_in(const std::string& challenge, const std::string& email);
  // The operator that the browser pages (GET /auth/google and /auth/apple?app=<challenge>)
  // sign in; none: the pages refuse.
  void set_browser_operator(std::string email);

  // What every new session's answer says.
  void set_expires_in(std::string text);
  void set_issue_refresh(bool on);

  // Ends every session of the mailbox: its access and refresh tokens stop working.
  void revoke_sessions(const std::string& address);

  // The mailbox id a bearer token belongs to ("" when the token is unknown or ended).
  std::string mailbox_of_token(const std::string& token) const;
  // The operator a live workspace token belongs to; none when it is unknown or ended.
  std::optional<FakeOperator> operator_of_token(const std::string& token) const;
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
  FakeAnswer operator_login(const FakeRequest& request);
  FakeAnswer operator_2fa(const FakeRequest& request);
  FakeAnswer operator_renew(const FakeRequest& request);
  FakeAnswer operator_mailboxes(const FakeRequest& request);
  FakeAnswer app_session(const FakeRequest& request);
  FakeAnswer browser_page(const FakeRequest& request);
  nlohmann::json operator_answer(const FakeOperator& op);
  std::string issue_workspace_token(const std::string& email);
  const FakeOperator* operator_of_bearer(const FakeRequest& request) const;
  nlohmann::json answer_for(const Session& session, const FakeMailbox& mailbox) const;
  const Session* session_of_bearer(const FakeRequest& request) const;

  mutable std::mutex mu_;
  std::map<std::string, FakeMailbox> by_address_;
  std::vector<Session> sessions_;
  std::map<std::string, FakeOperator> operators_;
  std::map<std::string, std::string> challenges_;        // challenge token -> operator email
  std::map<std::string, std::string> workspace_tokens_;  // live workspace token -> operator email
  std::optional<std::int64_t> workspace_exp_;
  int operator_logins_ = 0;
  int app_sessions_answered_ = 0;
  int workspace_renewals_ = 0;
  int operator_sign_ins_ = 0;
  std::map<std::string, std::string> browser_done_;  // challenge -> operator email
  std::string browser_operator_;
  std::map<std::string, std::string> push_;  // mailbox id -> "platform:token"
  std::string expires_in_ = "3600";
  bool issue_refresh_ = true;
  std::uint64_t counter_ = 0;
  int logins_ = 0;
  int refreshes_ = 0;
};

}  // namespace kw::test
