/*
 * Signs in to the mailbox service, renews sessions, manages devices and push registrations, and
 * decodes the answers. Each endpoint function builds a Request from the client it is given, adds a
 * JSON body or an idempotency key where the call has one, and passes it to ApiClient::send. Calls
 * whose answers carry tokens go through `send_secret`, which marks the request before it is sent.
 * The decoders read members from field tables, and the session decoders then check the access
 * token as well. Nothing is kept between calls: a token from one answer reaches a later call only
 * as that call's argument.
 */
#include "mail_api/accounts.hpp"

#include <span>
#include <utility>

#include <fmt/format.h>

#include "kw_base/json.hpp"

namespace kw::api {
namespace {

using json::Absent;
using json::date_time;
using json::Field;
using json::field;

// Every record of these answers is read by the base library's strict reader, its members judged
// in declared order.
template <class T>
Decoded<T> read_as(const Json& value, std::string_view record, std::span<const Field<T>> fields) {
  // Callers name T themselves: a plain array does not deduce a std::span parameter, it only
  // converts to one once T is fixed.
  return json::read_record(value, record, fields, json::Order::Declared);
}

// Shared by OperatorLogin::deserialize and the "account" variant of SignInAnswer, so a change here
// alters both. `token` is optional: an answer with just a challenge token still reads.
constexpr Field<OperatorLogin> OPERATOR_LOGIN[] = {
    field<&OperatorLogin::token>("token"),
    field<&OperatorLogin::mfa_required>("mfaRequired", Absent::Default),
    field<&OperatorLogin::challenge_token>("challengeToken"),
};

// Shared by LoginResponse::deserialize and the "mailbox" variant of SignInAnswer. The order of the
// entries is the order in which members are judged, so it decides which of several bad members is
// reported.
constexpr Field<LoginResponse> LOGIN_RESPONSE[] = {
    field<&LoginResponse::token>("token"),
    field<&LoginResponse::expires_in>("expiresIn"),
    field<&LoginResponse::mailbox>("mailbox"),
    field<&LoginResponse::refresh_token>("refreshToken"),
    field<&LoginResponse::refresh_expires_in>("refreshExpiresIn"),
    field<&LoginResponse::device>("device"),
};

// An access token the answer gives is sent in the Authorization header of every later request:
// one no request can carry would be stored and fail every request after it, so the answer is
// refused instead.
constexpr std::string_view UNSENDABLE_TOKEN = "invalid value: a token that no request can carry";

// A failed decode passes through with its own reason, so a missing or mistyped member is reported
// ahead of a bad token. An empty token is refused too, the shortest allowed being one byte. The
// refresh token is not checked here: `refresh` sends it in a JSON body, not in a header.
Decoded<LoginResponse> sendable(Decoded<LoginResponse> login) {
  if (login && !is_bearer_token(login->token)) return std::unexpected(std::string(UNSENDABLE_TOKEN));
  return login;
}

template <class T>
Decoded<T> sendable_if_given(Decoded<T> answer) {
  // Tests whether a token is present, not whether it has text: an absent one passes, as in an
  // answer that asks for a second factor, while a present "" is refused.
  if (answer && answer->token && !is_bearer_token(*answer->token))
    return std::unexpected(std::string(UNSENDABLE_TOKEN));
  return answer;
}

// The answer of a token-carrying request, decoded with `T::deserialize`.
template <class T>
ServiceResult<T> send_secret(const ApiClient& client, Request request, std::stop_token stop) {
  // The mark has to be set before sending. Without it, an answer that fails to decode would put up
  // to 300 bytes of its body into the error's detail.
  return client.send(std::move(request.carries_tokens()), T::deserialize, stop);
}

// For calls where only success or failure matters: the answer's value is discarded and a failure
// is handed on whole, status included.
ServiceResult<void> send_dropping_answer(const ApiClient& client, Request request, std::stop_token stop) {
  auto answer = client.send(std::move(request), stop);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

// Each inner pair starts with a string, so nlohmann::json builds an object and not an array of
// arrays: name "Laptop" and platform "linux" give {"name":"Laptop","platform":"linux"}.
Json device_json(const DeviceDescription& device) { return Json{{"name", device.name}, {"platform", device.platform}}; }

}  // namespace

Decoded<LoginMailbox> LoginMailbox::deserialize(const Json& value) {
  static constexpr Field<LoginMailbox> fields[] = {
      field<&LoginMailbox::id>("id"),
      field<&LoginMailbox::address>("address"),
      field<&LoginMailbox::display_name>("displayName"),
      field<&LoginMailbox::color>("color"),
  };
  return read_as<LoginMailbox>(value, "struct LoginMailbox", fields);
}

Decoded<DeviceRef> DeviceRef::deserialize(const Json& value) {
  static constexpr Field<DeviceRef> fields[] = {
      field<&DeviceRef::id>("id"),
      field<&DeviceRef::name>("name"),
      field<&DeviceRef::platform>("platform"),
  };
  return read_as<DeviceRef>(value, "struct DeviceRef", fields);
}

Decoded<LoginResponse> LoginResponse::deserialize(const Json& value) {
  return sendable(read_as<LoginResponse>(value, "struct LoginResponse", LOGIN_RESPONSE));
}

Decoded<OperatorLogin> OperatorLogin::deserialize(const Json& value) {
  return sendable_if_given(read_as<OperatorLogin>(value, "struct OperatorLogin", OPERATOR_LOGIN));
}

Decoded<OperatorMailboxes> OperatorMailboxes::deserialize(const Json& value) {
  static constexpr Field<OperatorMailboxes> fields[] = {field<&OperatorMailboxes::mailboxes>("mailboxes")};
  return read_as<OperatorMailboxes>(value, "struct OperatorMailboxes", fields);
}

// An answer without a token decodes successfully, so callers must look at `token` and `pending`
// before treating the result as a session.
Decoded<GoogleAppSession> GoogleAppSession::deserialize(const Json& value) {
  static constexpr Field<GoogleAppSession> fields[] = {
      field<&GoogleAppSession::pending>("pending", Absent::Default),
      field<&GoogleAppSession::token>("token"),
      field<&GoogleAppSession::mfa_required>("mfaRequired", Absent::Default),
      field<&GoogleAppSession::challenge_token>("challengeToken"),
      field<&GoogleAppSession::email>("email"),
  };
  return sendable_if_given(read_as<GoogleAppSession>(value, "struct GoogleAppSession", fields));
}

// The tag is judged before any other member, in the order missing, repeated, wrong type, unknown.
// Only an object is accepted, since the variant is chosen by a named member.
Decoded<SignInAnswer> SignInAnswer::deserialize(const Json& value) {
  if (!value.is_object()) return std::unexpected(json::type_reason(value, "internally tagged enum SignInAnswer"));
  auto kind = value.find("kind");
  if (kind == value.end()) return std::unexpected(std::string("missing field `kind`"));
  // Elsewhere a repeated member keeps its last value, but a repeated tag would leave it unclear
  // which variant's members to read, so it is refused.
  if (json::repeated(value, "kind")) return std::unexpected(std::string("duplicate field `kind`"));
  if (!kind->is_string()) return std::unexpected(json::type_reason(*kind, "a string"));
  const auto tag = kind->get<std::string>();
  // The variant's members are read from the same object, "kind" among the undeclared ones.
  if (tag == "account") {
    // {"kind":"account","mfaRequired":true,"challengeToken":"c"} becomes an OperatorLogin without
    // a token and passes; adding "token":"" to it makes the whole answer fail.
    auto login = sendable_if_given(json::read_members<OperatorLogin>(value, OPERATOR_LOGIN, json::Order::Declared));
    if (!login) return std::unexpected(std::move(login.error()));
    return SignInAnswer{std::move(*login)};
  }
  if (tag == "mailbox") {
    // This variant must hold an access token, so the check that tolerates an absent one is not
    // used here.
    auto login = sendable(json::read_members<LoginResponse>(value, LOGIN_RESPONSE, json::Order::Declared));
    if (!login) return std::unexpected(std::move(login.error()));
    return SignInAnswer{std::move(*login)};
  }
  // Tags match by exact case, so "Account" ends up here. The reason quotes text from the body,
  // which `sign_in` keeps out of the final error by sending through `send_secret`.
  return std::unexpected(fmt::format("unknown variant `{}`, expected `account` or `mailbox`", tag));
}

Decoded<DeviceRow> DeviceRow::deserialize(const Json& value) {
  static constexpr Field<DeviceRow> fields[] = {
      field<&DeviceRow::id>("id"),
      field<&DeviceRow::name>("name"),
      field<&DeviceRow::platform>("platform"),
      date_time<&DeviceRow::created_at_ms>("createdAt"),
      date_time<&DeviceRow::last_used_at_ms>("lastUsedAt"),
      field<&DeviceRow::current>("current", Absent::Default),
  };
  return read_as<DeviceRow>(value, "struct DeviceRow", fields);
}

Decoded<DevicesResponse> DevicesResponse::deserialize(const Json& value) {
  static constexpr Field<DevicesResponse> fields[] = {field<&DevicesResponse::data>("data")};
  return read_as<DevicesResponse>(value, "struct DevicesResponse", fields);
}

Decoded<PushRegistration> PushRegistration::deserialize(const Json& value) {
  static constexpr Field<PushRegistration> fields[] = {
      field<&PushRegistration::device_id>("deviceId"),
      field<&PushRegistration::platform>("platform"),
      date_time<&PushRegistration::registered_at_ms>("registeredAt"),
  };
  return read_as<PushRegistration>(value, "struct PushRegistration", fields);
}

ServiceResult<LoginResponse> login(const ApiClient& client, std::string_view address, std::string_view password,
                                   const DeviceDescription& device, std::stop_token stop) {
  auto req = client.unauthenticated(Method::Post, "/mailbox-auth/login");
  req.json_body(Json{{"address", address}, {"device", device_json(device)}, {"password", password}});
  return send_secret<LoginResponse>(client, std::move(req), stop);
}

ServiceResult<OperatorLogin> operator_login(const ApiClient& client, std::string_view email, std::string_view password,
                                            std::stop_token stop) {
  auto req = client.unauthenticated(Method::Post, "/auth/login");
  req.json_body(Json{{"email", email}, {"password", password}});
  return send_secret<OperatorLogin>(client, std::move(req), stop);
}

// Sent without the token mark, so a failed decode reports the scrubbed start of the body.
ServiceResult<DevicesResponse> devices(const ApiClient& client, std::string_view token, std::stop_token stop) {
  return client.send(client.request(Method::Get, "/mailbox-auth/devices", token), DevicesResponse::deserialize, stop);
}

ServiceResult<void> revoke_device(const ApiClient& client, std::string_view token, std::string_view device_id,
                                  std::string_view key, std::stop_token stop) {
  // The id is encoded as one segment, so "a/b" is sent as "a%2Fb". An empty id leaves the request
  // broken, and `send` then returns the empty_id error with nothing sent.
  auto req = client.request(Method::Delete, fill_path("/mailbox-auth/devices/{deviceId}", {device_id}), token);
  req.idempotency_key(key);
  return send_dropping_answer(client, std::move(req), stop);
}

// Two different tokens are in play: `token` authorizes the call, while `push_token` travels in the
// body under the name "token". The caller supplies `key`, so it can repeat a call under the same
// one.
ServiceResult<PushRegistration> register_push(const ApiClient& client, std::string_view token,
                                              std::string_view platform, std::string_view push_token,
                                              std::string_view key, std::stop_token stop) {
  auto req = client.request(Method::Post, "/mailbox/devices", token);
  req.idempotency_key(key).json_body(Json{{"platform", platform}, {"token", push_token}});
  return client.send(std::move(req), PushRegistration::deserialize, stop);
}

// The request has no body and names no device, so `token` is all that tells the service whose
// registration to remove.
ServiceResult<void> unregister_push(const ApiClient& client, std::string_view token, std::string_view key,
                                    std::stop_token stop) {
  auto req = client.request(Method::Delete, "/mailbox/devices", token);
  req.idempotency_key(key);
  return send_dropping_answer(client, std::move(req), stop);
}

ServiceResult<SignInAnswer> sign_in(const ApiClient& client, std::string_view email, std::string_view password,
                                    const DeviceDescription& device, std::stop_token stop) {
  auto req = client.unauthenticated(Method::Post, "/auth/sign-in");
  req.json_body(Json{{"device", device_json(device)}, {"email", email}, {"password", password}});
  return send_secret<SignInAnswer>(client, std::move(req), stop);
}

// The challenge token goes in the body and not in the Authorization header. The answer has the
// same type as the first step's, so its `token` may again be absent and needs checking.
ServiceResult<OperatorLogin> operator_login_2fa(const ApiClient& client, std::string_view challenge_token,
                                                std::string_view code, std::stop_token stop) {
  auto req = client.unauthenticated(Method::Post, "/auth/2fa/login");
  req.json_body(Json{{"challengeToken", challenge_token}, {"code", code}});
  return send_secret<OperatorLogin>(client, std::move(req), stop);
}

ServiceResult<GoogleAppSession> google_app_session(const ApiClient& client, std::string_view verifier,
                                                   std::stop_token stop) {
  auto req = client.unauthenticated(Method::Post, "/auth/google/app-session");
  req.json_body(Json{{"verifier", verifier}});
  return send_secret<GoogleAppSession>(client, std::move(req), stop);
}

// Takes no access token, so it can be called once the old one has stopped working. The answer is a
// whole LoginResponse, read and checked as at sign-in.
ServiceResult<LoginResponse> refresh(const ApiClient& client, std::string_view refresh_token, std::stop_token stop) {
  auto req = client.unauthenticated(Method::Post, "/mailbox-auth/refresh");
  req.json_body(Json{{"refreshToken", refresh_token}});
  return send_secret<LoginResponse>(client, std::move(req), stop);
}

// Unlike `refresh`, this authorizes itself with the workspace token being renewed and sends no
// body, so it has to be called while that token is still accepted.
ServiceResult<OperatorLogin> renew_operator_session(const ApiClient& client, std::string_view workspace_token,
                                                    std::stop_token stop) {
  return send_secret<OperatorLogin>(client, client.request(Method::Post, "/auth/session/renew", workspace_token), stop);
}

ServiceResult<OperatorMailboxes> operator_mailboxes(const ApiClient& client, std::string_view workspace_token,
                                                    std::stop_token stop) {
  return send_secret<OperatorMailboxes>(client, client.request(Method::Post, "/mailbox-auth/operator", workspace_token),
                                        stop);
}

}  // namespace kw::api
