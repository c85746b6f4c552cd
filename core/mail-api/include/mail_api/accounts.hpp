// Sign-in, workspace login, devices and push: the service's answer records and the endpoint
// functions that send these requests.
//
//   auto answer = api::login(client, "ann@example.com", password, {"Linux computer", "linux"});
//   if (!answer) return api::to_result(...);   // a ServiceError: status, code, message
//
// Records are read strictly: members match by exact name, unknown members (the replay mark
// among them) are skipped, a required member missing fails with "missing field `x`", a member of
// the wrong JSON type with "invalid type: found ..., expected ...", a declared member given twice
// with "duplicate field `x`" (seen in JSON parsed with json::Repeats::Noted, as the service
// client's decoding send does), and optional text members take null as absent. Every request
// whose answer carries tokens is marked so, so that an undecodable answer never copies body bytes
// into the error.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "mail_api/client.hpp"

namespace kw::api {

// The device as the service sees it in a sign-in.
struct DeviceDescription {
  std::string name;
  std::string platform;
};

struct LoginMailbox {
  std::string id;
  std::string address;
  std::optional<std::string> display_name;
  std::optional<std::string> color;
  static Decoded<LoginMailbox> deserialize(const nlohmann::json& value);
};

struct DeviceRef {
  std::string id;
  std::string name;
  std::optional<std::string> platform;
  static Decoded<DeviceRef> deserialize(const nlohmann::json& value);
};

struct LoginResponse {
  std::string token;
  std::string expires_in;
  LoginMailbox mailbox;
  std::optional<std::string> refresh_token;
  std::optional<std::string> refresh_expires_in;
  std::optional<DeviceRef> device;
  static Decoded<LoginResponse> deserialize(const nlohmann::json& value);
};

// The answer of the workspace login, its second factor and its renewal. A token wins: the
// code fields matter only without one.
struct OperatorLogin {
  std::optional<std::string> token;
  bool mfa_required = false;
  std::optional<std::string> challenge_token;
  static Decoded<OperatorLogin> deserialize(const nlohmann::json& value);
};

struct OperatorMailboxes {
  std::vector<LoginResponse> mailboxes;
  static Decoded<OperatorMailboxes> deserialize(const nlohmann::json& value);
};

struct GoogleAppSession {
  bool pending = false;
  std::optional<std::string> token;
  bool mfa_required = false;
  std::optional<std::string> challenge_token;
  std::optional<std::string> email;
  static Decoded<GoogleAppSession> deserialize(const nlohmann::json& value);
};

// The combined sign-in's answer, tagged by "kind": a workspace account or one mailbox.
struct SignInAnswer {
  std::variant<OperatorLogin, LoginResponse> answer;
  bool is_mailbox() const { return answer.index() == 1; }
  static Decoded<SignInAnswer> deserialize(const nlohmann::json& value);
};

struct DeviceRow {
  std::string id;
  std::string name;
  std::optional<std::string> platform;
  std::int64_t created_at_ms = 0;
  std::int64_t last_used_at_ms = 0;
  bool current = false;
  static Decoded<DeviceRow> deserialize(const nlohmann::json& value);
};

struct DevicesResponse {
  std::vector<DeviceRow> data;
  static Decoded<DevicesResponse> deserialize(const nlohmann::json& value);
};

struct PushRegistration {
  std::string device_id;
  std::string platform;
  std::int64_t registered_at_ms = 0;
  static Decoded<PushRegistration> deserialize(const nlohmann::json& value);
};

// The endpoint functions. None trims or lower-cases what it is given.
ServiceResult<LoginResponse> login(const ApiClient& client, std::string_view address, std::string_view password,
                                   const DeviceDescription& device, std::stop_token stop = {});
ServiceResult<OperatorLogin> operator_login(const ApiClient& client, std::string_view email, std::string_view password,
                                            std::stop_token stop = {});
ServiceResult<DevicesResponse> devices(const ApiClient& client, std::string_view token, std::stop_token stop = {});
ServiceResult<void> revoke_device(const ApiClient& client, std::string_view token, std::string_view device_id,
                                  std::string_view key, std::stop_token stop = {});
ServiceResult<PushRegistration> register_push(const ApiClient& client, std::string_view token,
                                              std::string_view platform, std::string_view push_token,
                                              std::string_view key, std::stop_token stop = {});
ServiceResult<void> unregister_push(const ApiClient& client, std::string_view token, std::string_view key,
                                    std::stop_token stop = {});
ServiceResult<SignInAnswer> sign_in(const ApiClient& client, std::string_view email, std::string_view password,
                                    const DeviceDescription& device, std::stop_token stop = {});
ServiceResult<OperatorLogin> operator_login_2fa(const ApiClient& client, std::string_view challenge_token,
                                                std::string_view code, std::stop_token stop = {});
ServiceResult<GoogleAppSession> google_app_session(const ApiClient& client, std::string_view verifier,
                                                   std::stop_token stop = {});
ServiceResult<LoginResponse> refresh(const ApiClient& client, std::string_view refresh_token,
                                     std::stop_token stop = {});
ServiceResult<OperatorLogin> renew_operator_session(const ApiClient& client, std::string_view workspace_token,
                                                    std::stop_token stop = {});
ServiceResult<OperatorMailboxes> operator_mailboxes(const ApiClient& client, std::string_view workspace_token,
                                                    std::stop_token stop = {});

}  // namespace kw::api
