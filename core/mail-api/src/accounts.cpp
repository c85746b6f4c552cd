#include "mail_api/accounts.hpp"

#include "kw_base/json.hpp"

#include <utility>

#include <fmt/format.h>

#include "kw_base/time.hpp"

namespace kw::api {
namespace {

using Json = nlohmann::json;

using kw::json::type_reason;

std::string duplicate(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

// Reads the declared members of one object. A declared member given twice and a wrong type are
// reported before missing members (a member is judged as it is met; absence only once the object
// is exhausted), and of each the first in declared order. Undeclared members, repeated or not,
// are never looked at.
class Members {
 public:
  Members(const Json& object) : object_(object) {}

  std::string text(std::string_view name) {
    const Json* v = find(name);
    if (!v) return missing(name), std::string();
    if (!v->is_string()) return wrong(*v, "a string"), std::string();
    return v->get<std::string>();
  }
  std::optional<std::string> optional_text(std::string_view name) {
    const Json* v = find(name);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return wrong(*v, "a string"), std::nullopt;
    return v->get<std::string>();
  }
  // Absent is false; null is a wrong type.
  bool flag(std::string_view name) {
    const Json* v = find(name);
    if (!v) return false;
    if (!v->is_boolean()) return wrong(*v, "a boolean"), false;
    return v->get<bool>();
  }
  std::int64_t date_time(std::string_view name) {
    const Json* v = find(name);
    if (!v || !v->is_string()) return text(name), 0;
    const std::string value = v->get<std::string>();
    auto ms = time::parse_rfc3339_ms(value);
    if (!ms) {
      const auto& d = ms.error().detail;
      wrong_text(d && d->is_string() ? d->get<std::string>() : ms.error().message);
      return 0;
    }
    return *ms;
  }
  template <class T>
  T record(std::string_view name) {
    const Json* v = find(name);
    if (!v) return missing(name), T{};
    return take(T::deserialize(*v));
  }
  template <class T>
  std::optional<T> optional_record(std::string_view name) {
    const Json* v = find(name);
    if (!v || v->is_null()) return std::nullopt;
    return take(T::deserialize(*v));
  }
  template <class T>
  std::vector<T> list(std::string_view name) {
    std::vector<T> out;
    const Json* v = find(name);
    if (!v) return missing(name), out;
    if (!v->is_array()) return wrong(*v, "a sequence"), out;
    for (const auto& element : *v) {
      out.push_back(take(T::deserialize(element)));
      if (failed()) break;
    }
    return out;
  }

  bool failed() const { return type_error_.has_value(); }

  template <class T>
  Decoded<T> finish(T value) {
    if (type_error_) return std::unexpected(*type_error_);
    if (missing_) return std::unexpected(fmt::format("missing field `{}`", *missing_));
    return value;
  }

 private:
  const Json* find(std::string_view name) {
    auto it = object_.find(name);
    if (it == object_.end()) return nullptr;
    if (kw::json::repeated(object_, name)) wrong_text(duplicate(name));
    return &*it;
  }
  void missing(std::string_view name) {
    if (!missing_) missing_ = std::string(name);
  }
  void wrong(const Json& v, std::string_view expected) { wrong_text(type_reason(v, expected)); }
  void wrong_text(std::string text) {
    if (!type_error_) type_error_ = std::move(text);
  }
  template <class T>
  T take(Decoded<T> decoded) {
    if (decoded) return std::move(*decoded);
    wrong_text(std::move(decoded.error()));
    return T{};
  }

  const Json& object_;
  std::optional<std::string> type_error_;
  std::optional<std::string> missing_;
};

// One record: an object read member by member by `read`, or the record's invalid-type error.
template <class T, class Read>
Decoded<T> read_as(const Json& value, std::string_view record, Read read) {
  if (!value.is_object()) return std::unexpected(type_reason(value, fmt::format("struct {}", record)));
  Members m(value);
  T out = read(m);
  return m.finish(std::move(out));
}

OperatorLogin read_operator_login(Members& m) {
  OperatorLogin out;
  out.token = m.optional_text("token");
  out.mfa_required = m.flag("mfaRequired");
  out.challenge_token = m.optional_text("challengeToken");
  return out;
}

LoginResponse read_login_response(Members& m) {
  LoginResponse out;
  out.token = m.text("token");
  out.expires_in = m.text("expiresIn");
  out.mailbox = m.record<LoginMailbox>("mailbox");
  out.refresh_token = m.optional_text("refreshToken");
  out.refresh_expires_in = m.optional_text("refreshExpiresIn");
  out.device = m.optional_record<DeviceRef>("device");
  return out;
}

// The answer of a token-carrying request, decoded with `T::deserialize`.
template <class T>
ServiceResult<T> send_secret(const ApiClient& client, Request request, std::stop_token stop) {
  return client.send(std::move(request.carries_tokens()), T::deserialize, stop);
}

ServiceResult<void> send_dropping_answer(const ApiClient& client, Request request, std::stop_token stop) {
  auto answer = client.send(std::move(request), stop);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

Json device_json(const DeviceDescription& device) {
  return Json{{"name", device.name}, {"platform", device.platform}};
}

}  // namespace

Decoded<LoginMailbox> LoginMailbox::deserialize(const Json& value) {
  return read_as<LoginMailbox>(value, "LoginMailbox", [](Members& m) {
    LoginMailbox out;
    out.id = m.text("id");
    out.address = m.text("address");
    out.display_name = m.optional_text("displayName");
    out.color = m.optional_text("color");
    return out;
  });
}

Decoded<DeviceRef> DeviceRef::deserialize(const Json& value) {
  return read_as<DeviceRef>(value, "DeviceRef", [](Members& m) {
    DeviceRef out;
    out.id = m.text("id");
    out.name = m.text("name");
    out.platform = m.optional_text("platform");
    return out;
  });
}

Decoded<LoginResponse> LoginResponse::deserialize(const Json& value) {
  return read_as<LoginResponse>(value, "LoginResponse", read_login_response);
}

Decoded<OperatorLogin> OperatorLogin::deserialize(const Json& value) {
  return read_as<OperatorLogin>(value, "OperatorLogin", read_operator_login);
}

Decoded<OperatorMailboxes> OperatorMailboxes::deserialize(const Json& value) {
  return read_as<OperatorMailboxes>(value, "OperatorMailboxes", [](Members& m) {
    OperatorMailboxes out;
    out.mailboxes = m.list<LoginResponse>("mailboxes");
    return out;
  });
}

Decoded<GoogleAppSession> GoogleAppSession::deserialize(const Json& value) {
  return read_as<GoogleAppSession>(value, "GoogleAppSession", [](Members& m) {
    GoogleAppSession out;
    out.pending = m.flag("pending");
    out.token = m.optional_text("token");
    out.mfa_required = m.flag("mfaRequired");
    out.challenge_token = m.optional_text("challengeToken");
    out.email = m.optional_text("email");
    return out;
  });
}

Decoded<SignInAnswer> SignInAnswer::deserialize(const Json& value) {
  if (!value.is_object()) return std::unexpected(type_reason(value, "internally tagged enum SignInAnswer"));
  auto kind = value.find("kind");
  if (kind == value.end()) return std::unexpected(std::string("missing field `kind`"));
  if (kw::json::repeated(value, "kind")) return std::unexpected(duplicate("kind"));
  if (!kind->is_string()) return std::unexpected(type_reason(*kind, "a string"));
  const auto tag = kind->get<std::string>();
  Members m(value);
  if (tag == "account") {
    auto login = read_operator_login(m);
    auto done = m.finish(std::move(login));
    if (!done) return std::unexpected(done.error());
    return SignInAnswer{std::move(*done)};
  }
  if (tag == "mailbox") {
    auto login = read_login_response(m);
    auto done = m.finish(std::move(login));
    if (!done) return std::unexpected(done.error());
    return SignInAnswer{std::move(*done)};
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected `account` or `mailbox`", tag));
}

Decoded<DeviceRow> DeviceRow::deserialize(const Json& value) {
  return read_as<DeviceRow>(value, "DeviceRow", [](Members& m) {
    DeviceRow out;
    out.id = m.text("id");
    out.name = m.text("name");
    out.platform = m.optional_text("platform");
    out.created_at_ms = m.date_time("createdAt");
    out.last_used_at_ms = m.date_time("lastUsedAt");
    out.current = m.flag("current");
    return out;
  });
}

Decoded<DevicesResponse> DevicesResponse::deserialize(const Json& value) {
  return read_as<DevicesResponse>(value, "DevicesResponse", [](Members& m) {
    DevicesResponse out;
    out.data = m.list<DeviceRow>("data");
    return out;
  });
}

Decoded<PushRegistration> PushRegistration::deserialize(const Json& value) {
  return read_as<PushRegistration>(value, "PushRegistration", [](Members& m) {
    PushRegistration out;
    out.device_id = m.text("deviceId");
    out.platform = m.text("platform");
    out.registered_at_ms = m.date_time("registeredAt");
    return out;
  });
}

ServiceResult<LoginResponse> login(const ApiClient& client, std::string_view address, std::string_view password,
                                   const DeviceDescription& device, std::stop_token stop) {
  auto req = client.unauthenticated(Method::Post, "/mailbox-auth/login");
  req.json_body(Json{{"address", address}, {"device", device_json(device)}, {"password", password}});
  return send_secret<LoginResponse>(client, std::move(req), stop);
}

ServiceResult<OperatorLogin> operator_login(const ApiClient& client, std::string_view email,
                                            std::string_view password, std::stop_token stop) {
  auto req = client.unauthenticated(Method::Post, "/auth/login");
  req.json_body(Json{{"email", email}, {"password", password}});
  return send_secret<OperatorLogin>(client, std::move(req), stop);
}

ServiceResult<DevicesResponse> devices(const ApiClient& client, std::string_view token, std::stop_token stop) {
  return client.send(client.request(Method::Get, "/mailbox-auth/devices", token), DevicesResponse::deserialize, stop);
}

ServiceResult<void> revoke_device(const ApiClient& client, std::string_view token, std::string_view device_id,
                                  std::string_view key, std::stop_token stop) {
  auto req = client.request(Method::Delete, fill_path("/mailbox-auth/devices/{}", {device_id}), token);
  req.idempotency_key(key);
  return send_dropping_answer(client, std::move(req), stop);
}

ServiceResult<PushRegistration> register_push(const ApiClient& client, std::string_view token,
                                              std::string_view platform, std::string_view push_token,
                                              std::string_view key, std::stop_token stop) {
  auto req = client.request(Method::Post, "/mailbox/devices", token);
  req.idempotency_key(key).json_body(Json{{"platform", platform}, {"token", push_token}});
  return client.send(std::move(req), PushRegistration::deserialize, stop);
}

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

ServiceResult<LoginResponse> refresh(const ApiClient& client, std::string_view refresh_token, std::stop_token stop) {
  auto req = client.unauthenticated(Method::Post, "/mailbox-auth/refresh");
  req.json_body(Json{{"refreshToken", refresh_token}});
  return send_secret<LoginResponse>(client, std::move(req), stop);
}

ServiceResult<OperatorLogin> renew_operator_session(const ApiClient& client, std::string_view workspace_token,
                                                    std::stop_token stop) {
  return send_secret<OperatorLogin>(client, client.request(Method::Post, "/auth/session/renew", workspace_token),
                                    stop);
}

ServiceResult<OperatorMailboxes> operator_mailboxes(const ApiClient& client, std::string_view workspace_token,
                                                    std::stop_token stop) {
  return send_secret<OperatorMailboxes>(client, client.request(Method::Post, "/mailbox-auth/operator", workspace_token),
                                        stop);
}

}  // namespace kw::api
