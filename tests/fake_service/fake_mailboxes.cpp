/*
 * Answers the sign-in routes of the fake service from in-memory maps, while tests set up and
 * inspect the same state through the public methods. Mailbox logins append to a session list that
 * the device, push and refresh handlers search by token. Operators get separate workspace tokens,
 * possibly after a code or a browser sign-in, and trade one for a batch of mailbox sessions. A
 * single mutex guards everything: public methods and route handlers take it, and the helpers they
 * share expect it to be held already. One counter numbers the sessions, challenges and workspace
 * tokens, so these values do not repeat.
 */
#include "fake_mailboxes.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <openssl/evp.h>

namespace kw::test {

using nlohmann::json;

// The handlers capture `this`, so the object has to stay alive for as long as `fake` may still
// dispatch requests to it. Both mailbox login routes run the same handler; the flag selects the
// request field and whether the answer carries a "kind".
FakeMailboxes::FakeMailboxes(FakeService& fake, std::string prefix) {
  fake.on("POST", prefix + "/mailbox-auth/login", [this](const FakeRequest& r) { return login(r, false); });
  fake.on("POST", prefix + "/auth/sign-in", [this](const FakeRequest& r) { return login(r, true); });
  fake.on("POST", prefix + "/mailbox-auth/refresh", [this](const FakeRequest& r) { return refresh(r); });
  fake.on("GET", prefix + "/mailbox-auth/devices", [this](const FakeRequest& r) { return devices(r); });
  fake.on("DELETE", prefix + "/mailbox-auth/devices/:id", [this](const FakeRequest& r) { return revoke(r); });
  fake.on("POST", prefix + "/auth/login", [this](const FakeRequest& r) { return operator_login(r); });
  fake.on("POST", prefix + "/auth/2fa/login", [this](const FakeRequest& r) { return operator_2fa(r); });
  fake.on("POST", prefix + "/auth/session/renew", [this](const FakeRequest& r) { return operator_renew(r); });
  fake.on("POST", prefix + "/mailbox-auth/operator", [this](const FakeRequest& r) { return operator_mailboxes(r); });
  fake.on("POST", prefix + "/mailbox/devices", [this](const FakeRequest& r) { return register_push(r); });
  fake.on("DELETE", prefix + "/mailbox/devices", [this](const FakeRequest& r) { return unregister_push(r); });
  fake.on("POST", prefix + "/auth/google/app-session", [this](const FakeRequest& r) { return app_session(r); });
  fake.on("GET", prefix + "/auth/google", [this](const FakeRequest& r) { return browser_page(r); });
  fake.on("GET", prefix + "/auth/apple", [this](const FakeRequest& r) { return browser_page(r); });
}

void FakeMailboxes::add(FakeMailbox mailbox) {
  std::lock_guard lock(mu_);
  // `std::move` is only a cast, so the address is still intact when it is read as the key; the
  // members move in the assignment afterwards. Adding the same address again replaces the mailbox
  // but leaves sessions alone. The key is stored as given, which is why addresses must arrive in
  // lower case.
  by_address_[mailbox.address] = std::move(mailbox);
}

std::optional<FakeMailbox> FakeMailboxes::mailbox_by_id(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& [address, mailbox] : by_address_) {
    if (mailbox.id == id) return mailbox;
  }
  return std::nullopt;
}

std::optional<FakeMailbox> FakeMailboxes::mailbox_by_address(const std::string& address) const {
  std::string key = address;
  // The lambda takes `unsigned char` because `std::tolower` is undefined for negative values,
  // which a plain `char` can hold for non-ASCII bytes.
  std::ranges::transform(key, key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::lock_guard lock(mu_);
  auto it = by_address_.find(key);
  if (it == by_address_.end()) return std::nullopt;
  return it->second;
}

void FakeMailboxes::set_display_name(const std::string& address, std::string name) {
  std::lock_guard lock(mu_);
  // `at` throws `std::out_of_range` for an address that was never added, so a mistyped address
  // fails the test instead of creating an empty mailbox.
  by_address_.at(address).display_name = std::move(name);
}

void FakeMailboxes::add_operator(FakeOperator op) {
  std::lock_guard lock(mu_);
  operators_[op.email] = std::move(op);
}

void FakeMailboxes::set_granted(const std::string& email, std::vector<std::string> addresses) {
  std::lock_guard lock(mu_);
  // Takes effect at the next exchange of a workspace token for mailboxes; mailbox sessions opened
  // under the earlier grant stay live. An unknown email throws.
  operators_.at(email).addresses = std::move(addresses);
}

void FakeMailboxes::set_workspace_exp(std::optional<std::int64_t> exp) {
  std::lock_guard lock(mu_);
  workspace_exp_ = exp;
}

void FakeMailboxes::end_workspace_tokens(const std::string& email) {
  std::lock_guard lock(mu_);
  // Removing the entry is what ends a token, since lookups go by this map alone. Mailbox sessions
  // already opened with the token are not touched.
  std::erase_if(workspace_tokens_, [&](const auto& entry) { return entry.second == email; });
}

int FakeMailboxes::operator_logins() const {
  std::lock_guard lock(mu_);
  return operator_logins_;
}

int FakeMailboxes::workspace_renewals() const {
  std::lock_guard lock(mu_);
  return workspace_renewals_;
}

int FakeMailboxes::app_sessions_answered() const {
  std::lock_guard lock(mu_);
  return app_sessions_answered_;
}

int FakeMailboxes::operator_sign_ins() const {
  std::lock_guard lock(mu_);
  return operator_sign_ins_;
}

// The text is read when an answer is built, not stored in the session, so a refresh of an older
// session reports the new value too.
void FakeMailboxes::set_expires_in(std::string text) {
  std::lock_guard lock(mu_);
  expires_in_ = std::move(text);
}

// Affects later logins only; sessions that already hold a refresh token keep it.
void FakeMailboxes::set_issue_refresh(bool on) {
  std::lock_guard lock(mu_);
  issue_refresh_ = on;
}

void FakeMailboxes::revoke_sessions(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return;
  // Ended sessions stay in the list with their flag set, so every search over `sessions_` has to
  // check `ended`.
  for (auto& s : sessions_) {
    if (s.mailbox_id == it->second.id) s.ended = true;
  }
}

std::string FakeMailboxes::mailbox_of_token(const std::string& token) const {
  std::lock_guard lock(mu_);
  for (const auto& s : sessions_) {
    if (!s.ended && s.access == token) return s.mailbox_id;
  }
  return {};
}

int FakeMailboxes::logins() const {
  std::lock_guard lock(mu_);
  return logins_;
}

int FakeMailboxes::refreshes() const {
  std::lock_guard lock(mu_);
  return refreshes_;
}

// The ids come out in sign-in order, because sessions are only ever appended.
std::vector<std::string> FakeMailboxes::device_ids(const std::string& mailbox_id) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& s : sessions_) {
    if (!s.ended && s.mailbox_id == mailbox_id) out.push_back(s.device_id);
  }
  return out;
}

std::string FakeMailboxes::push_registration(const std::string& mailbox_id) const {
  std::lock_guard lock(mu_);
  auto it = push_.find(mailbox_id);
  return it == push_.end() ? std::string() : it->second;
}

// Reads `expires_in_` without locking, so the caller must hold `mu_`. Empty display names, colours
// and refresh tokens are left out of the JSON altogether rather than sent as empty strings.
json FakeMailboxes::answer_for(const Session& session, const FakeMailbox& mailbox) const {
  json mb = {{"id", mailbox.id}, {"address", mailbox.address}};
  if (!mailbox.display_name.empty()) mb["displayName"] = mailbox.display_name;
  if (!mailbox.color.empty()) mb["color"] = mailbox.color;
  json out = {
      {"token", session.access},
      {"expiresIn", expires_in_},
      {"mailbox", std::move(mb)},
      {"device", {{"id", session.device_id}, {"name", session.device_name}, {"platform", session.device_platform}}}};
  if (!session.refresh.empty()) {
    out["refreshToken"] = session.refresh;
    out["refreshExpiresIn"] = "30d";
  }
  return out;
}

FakeAnswer FakeMailboxes::login(const FakeRequest& request, bool tagged) {
  const json body = request.json();
  const std::string key = tagged ? "email" : "address";
  if (!body.is_object() || !body.contains(key) || !body[key].is_string() || !body.contains("password") ||
      !body["password"].is_string()) {
    return fake::error(400, "validation", "Address and password are required.");
  }
  std::lock_guard lock(mu_);
  auto it = by_address_.find(body[key].get<std::string>());
  // A mailbox takes precedence over an operator with the same address: once a mailbox is found, a
  // wrong password ends in the 401 below without the operator being tried.
  if (tagged && it == by_address_.end()) {
    auto op = operators_.find(body[key].get<std::string>());
    if (op != operators_.end() && op->second.password == body["password"].get<std::string>()) {
      // This counts as an operator login and leaves `logins_` alone. For an operator with a code,
      // the "account" answer carries a challenge instead of a token.
      json answer = operator_answer(op->second);
      answer["kind"] = "account";
      return fake::json(answer);
    }
  }
  if (it == by_address_.end() || it->second.password != body["password"].get<std::string>()) {
    return fake::error(401, "invalid_credentials", "That address and password don't match.");
  }
  ++logins_;
  // Raised before use, so the first sign-in on a fresh object, for mailbox "mb1", yields
  // "access-1-mb1", "refresh-1-mb1" and "dev-1".
  ++counter_;
  Session s;
  s.mailbox_id = it->second.id;
  s.access = "access-" + std::to_string(counter_) + "-" + it->second.id;
  if (issue_refresh_) s.refresh = "refresh-" + std::to_string(counter_) + "-" + it->second.id;
  s.device_id = "dev-" + std::to_string(counter_);
  const json device = body.value("device", json::object());
  // `value` throws on anything but an object, so a "device" of another type is treated as having
  // no name or platform.
  s.device_name = device.is_object() ? device.value("name", "") : "";
  s.device_platform = device.is_object() ? device.value("platform", "") : "";
  sessions_.push_back(s);
  json answer = answer_for(s, it->second);
  if (tagged) answer["kind"] = "mailbox";
  return fake::json(answer);
}

// Renews a session in place: the device id and refresh token stay, while the old access token
// stops matching as soon as it is overwritten. For example, a session opened with "access-1-mb1"
// and refreshed next gets "access-2-mb1".
FakeAnswer FakeMailboxes::refresh(const FakeRequest& request) {
  const json body = request.json();
  if (!body.is_object() || !body.contains("refreshToken") || !body["refreshToken"].is_string()) {
    return fake::error(400, "validation", "A refresh token is required.");
  }
  const std::string token = body["refreshToken"].get<std::string>();
  std::lock_guard lock(mu_);
  for (auto& s : sessions_) {
    // The empty check matters because sessions can exist without a refresh token, and a request
    // sending "" would otherwise match one of them.
    if (s.ended || s.refresh.empty() || s.refresh != token) continue;
    ++refreshes_;
    ++counter_;
    s.access = "access-" + std::to_string(counter_) + "-" + s.mailbox_id;
    // Mailboxes are keyed by address while a session knows only the id, hence the scan.
    for (const auto& [address, mailbox] : by_address_) {
      if (mailbox.id == s.mailbox_id) return fake::json(answer_for(s, mailbox));
    }
  }
  return fake::error(401, "unauthorized", "Sign in again.");
}

namespace {

// Encodes without padding, taking six bits at a time from the top of the pending bits. The byte
// "M" (01001101) gives 010011, which is 19 or "T"; the remaining 01 is shifted to 010000, which is
// 16 or "Q", so the result is "TQ". Used bits are never cleared from `acc`: the mask hides them,
// and unsigned shifts drop them harmlessly.
std::string base64url(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(ALPHABET[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(ALPHABET[(acc << (6 - bits)) & 0x3F]);
  return out;
}

// The scheme must match exactly, including case and the single space; 7 is the length of "Bearer
// ".
std::optional<std::string> bearer(const FakeRequest& request) {
  const auto auth = request.header("authorization");
  if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
  return auth->substr(7);
}

}  // namespace

// Builds a token in the three-part shape of a JWT so that a client can read its claims. The "n"
// claim keeps two tokens for the same email distinct. The signature part is a fixed text and "exp"
// is only written, never checked here; a token is live while it is in the map. The caller holds
// `mu_`.
std::string FakeMailboxes::issue_workspace_token(const std::string& email) {
  ++counter_;
  json claims = {{"sub", email}, {"email", email}, {"n", counter_}};
  if (workspace_exp_) claims["exp"] = *workspace_exp_;
  std::string token = base64url(R"({"alg":"none"})") + "." + base64url(claims.dump()) + ".sig";
  workspace_tokens_[token] = email;
  return token;
}

std::optional<FakeOperator> FakeMailboxes::operator_of_token(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = workspace_tokens_.find(token);
  if (it == workspace_tokens_.end()) return std::nullopt;
  return operators_.at(it->second);
}

// The variant for handlers that already hold `mu_`; calling `operator_of_token` there would lock
// the non-recursive mutex twice. The pointer refers into `operators_`, so use it only under the
// same lock.
const FakeOperator* FakeMailboxes::operator_of_bearer(const FakeRequest& request) const {
  const auto token = bearer(request);
  if (!token) return nullptr;
  auto it = workspace_tokens_.find(*token);
  return it == workspace_tokens_.end() ? nullptr : &operators_.at(it->second);
}

FakeAnswer FakeMailboxes::operator_login(const FakeRequest& request) {
  const json body = request.json();
  if (!body.is_object() || !body.contains("email") || !body["email"].is_string() || !body.contains("password") ||
      !body["password"].is_string()) {
    return fake::error(400, "validation", "Email and password are required.");
  }
  std::lock_guard lock(mu_);
  auto it = operators_.find(body["email"].get<std::string>());
  if (it == operators_.end() || it->second.password != body["password"].get<std::string>()) {
    return fake::error(401, "invalid_credentials", "That email and password don't match.");
  }
  return fake::json(operator_answer(it->second));
}

// Shared by the password, tagged and browser sign-ins, all of which call it with `mu_` held. The
// login is counted here even when a code is still outstanding, so `operator_2fa` does not count it
// again.
json FakeMailboxes::operator_answer(const FakeOperator& op) {
  ++operator_logins_;
  if (!op.code.empty()) {
    ++counter_;
    const std::string challenge = "challenge-" + std::to_string(counter_);
    challenges_[challenge] = op.email;
    return {{"mfaRequired", true}, {"challengeToken", challenge}};
  }
  return {{"token", issue_workspace_token(op.email)}};
}

FakeAnswer FakeMailboxes::operator_2fa(const FakeRequest& request) {
  const json body = request.json();
  if (!body.is_object() || !body.contains("challengeToken") || !body["challengeToken"].is_string() ||
      !body.contains("code") || !body["code"].is_string()) {
    return fake::error(400, "validation", "A challenge and a code are required.");
  }
  std::lock_guard lock(mu_);
  auto it = challenges_.find(body["challengeToken"].get<std::string>());
  if (it == challenges_.end()) return fake::error(401, "invalid_challenge", "Sign in again.");
  // The email is copied first because erasing invalidates the iterator. The challenge is spent
  // before the code is compared, so a wrong code means starting again from the password.
  const std::string email = it->second;
  challenges_.erase(it);
  if (operators_.at(email).code != body["code"].get<std::string>()) {
    return fake::error(401, "invalid_code", "That code is not right.");
  }
  return fake::json({{"token", issue_workspace_token(email)}});
}

FakeAnswer FakeMailboxes::operator_renew(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  const FakeOperator* op = operator_of_bearer(request);
  if (!op) return fake::error(401, "unauthorized", "Sign in again.");
  ++workspace_renewals_;
  // The presented token stays in the map, so the old and new tokens both work until the operator's
  // tokens are ended.
  return fake::json({{"token", issue_workspace_token(op->email)}});
}

FakeAnswer FakeMailboxes::operator_mailboxes(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  const FakeOperator* op = operator_of_bearer(request);
  if (!op) return fake::error(401, "unauthorized", "Sign in again.");
  // Counts one per request, however many mailboxes it opens; `logins_` does not change.
  ++operator_sign_ins_;
  json mailboxes = json::array();
  for (const auto& address : op->addresses) {
    // Every granted address must have been added as a mailbox, or `at` throws.
    const FakeMailbox& mailbox = by_address_.at(address);
    ++counter_;
    Session s;
    s.mailbox_id = mailbox.id;
    // Each mailbox gets its own number: with the counter at 4, mailboxes "mb1" and "mb2" receive
    // "access-5-mb1" and "access-6-mb2". No refresh token is set, so these sessions cannot be
    // refreshed.
    s.access = "access-" + std::to_string(counter_) + "-" + mailbox.id;
    s.device_id = "dev-" + std::to_string(counter_);
    sessions_.push_back(s);
    mailboxes.push_back(answer_for(s, mailbox));
  }
  return fake::json({{"mailboxes", std::move(mailboxes)}});
}

// Returns a pointer into the `sessions_` vector. It is valid only while `mu_` is held and nothing
// is appended, since growth can move the elements.
const FakeMailboxes::Session* FakeMailboxes::session_of_bearer(const FakeRequest& request) const {
  const auto token = bearer(request);
  if (!token) return nullptr;
  for (const auto& s : sessions_) {
    if (!s.ended && s.access == *token) return &s;
  }
  return nullptr;
}

FakeAnswer FakeMailboxes::devices(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  const Session* me = session_of_bearer(request);
  if (!me) return fake::error(401, "unauthorized", "Sign in again.");
  json data = json::array();
  for (const auto& s : sessions_) {
    if (s.ended || s.mailbox_id != me->mailbox_id) continue;
    data.push_back({{"id", s.device_id},
                    {"name", s.device_name},
                    {"platform", s.device_platform},
                    {"createdAt", "2026-01-01T00:00:00Z"},
                    {"lastUsedAt", "2026-01-01T00:00:00Z"},
                    {"current", &s == me}});
  }
  return fake::json({{"data", std::move(data)}});
}

FakeAnswer FakeMailboxes::revoke(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  const Session* me = session_of_bearer(request);
  if (!me) return fake::error(401, "unauthorized", "Sign in again.");
  const std::string mailbox = me->mailbox_id;
  const std::string id = request.params.at("id");
  for (auto& s : sessions_) {
    // The mailbox check limits a caller to its own mailbox's devices; an id belonging to another
    // mailbox gets the same 404 as an unknown one. A caller may name its own device, which ends
    // the token it just used.
    if (!s.ended && s.mailbox_id == mailbox && s.device_id == id) {
      s.ended = true;
      return fake::status(204);
    }
  }
  return fake::error(404, "not_found", "No such device.");
}

FakeAnswer FakeMailboxes::register_push(const FakeRequest& request) {
  const json body = request.json();
  if (!body.is_object() || !body.contains("platform") || !body["platform"].is_string() || !body.contains("token") ||
      !body["token"].is_string()) {
    return fake::error(400, "validation", "A platform and a token are required.");
  }
  std::lock_guard lock(mu_);
  const Session* me = session_of_bearer(request);
  if (!me) return fake::error(401, "unauthorized", "Sign in again.");
  const std::string platform = body["platform"].get<std::string>();
  // Keyed by mailbox, not by device, so a registration from a second device replaces the first.
  push_[me->mailbox_id] = platform + ":" + body["token"].get<std::string>();
  return fake::json({{"deviceId", me->device_id}, {"platform", platform}, {"registeredAt", "2026-01-01T00:00:00Z"}});
}

FakeAnswer FakeMailboxes::unregister_push(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  const Session* me = session_of_bearer(request);
  if (!me) return fake::error(401, "unauthorized", "Sign in again.");
  // Erasing a missing key does nothing, so unregistering twice answers 204 both times.
  push_.erase(me->mailbox_id);
  return fake::status(204);
}

void FakeMailboxes::complete_browser_sign_in(const std::string& challenge, const std::string& email) {
  std::lock_guard lock(mu_);
  // `challenge` has to be the unpadded base64url SHA-256 of the verifier that the poll will send,
  // because that is the key `app_session` computes.
  browser_done_[challenge] = email;
}

void FakeMailboxes::set_browser_operator(std::string email) {
  std::lock_guard lock(mu_);
  browser_operator_ = std::move(email);
}

FakeAnswer FakeMailboxes::browser_page(const FakeRequest& request) {
  std::string challenge;
  // The parameter must come first in the query. For "app=abc&x=1" the "&" is at 7, so 7 - 4 = 3
  // characters give "abc". Without an "&", `npos - 4` is still a huge count, which `substr` cuts
  // to the end of the string.
  if (request.query.starts_with("app=")) challenge = request.query.substr(4, request.query.find('&') - 4);
  std::lock_guard lock(mu_);
  if (challenge.empty() || browser_operator_.empty()) {
    return fake::status(400, "<p>This sign-in link is not complete.</p>", "text/html");
  }
  browser_done_[challenge] = browser_operator_;
  return fake::status(200, "<p>You are signed in. Go back to Kestrelwing Mail.</p>", "text/html");
}

// Answers one poll by hashing the verifier and looking for a finished browser sign-in under that
// challenge. An unknown verifier looks the same as one still waiting: both are answered as
// pending.
FakeAnswer FakeMailboxes::app_session(const FakeRequest& request) {
  const json body = request.json();
  if (!body.is_object() || !body.contains("verifier") || !body["verifier"].is_string()) {
    return fake::error(400, "validation", "A verifier is required.");
  }
  const std::string verifier = body["verifier"].get<std::string>();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr);
  // `length` is set by the digest call to 32 for SHA-256, so only those bytes of the larger buffer
  // are encoded, giving 43 characters.
  const std::string challenge = base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), length));

  std::lock_guard lock(mu_);
  // Counted under the same lock that decides the answer, so a test that sees the count rise knows
  // that a later `complete_browser_sign_in` can only affect a later poll. Malformed requests are
  // not counted.
  ++app_sessions_answered_;
  auto done = browser_done_.find(challenge);
  if (done == browser_done_.end()) return fake::json({{"pending", true}});
  const std::string email = done->second;
  // A finished sign-in is handed out once; polling again with the same verifier goes back to
  // pending. It is used up even if the operator turns out to be unknown.
  browser_done_.erase(done);
  auto op = operators_.find(email);
  if (op == operators_.end()) return fake::error(401, "unauthorized", "No such account.");
  json answer = operator_answer(op->second);
  answer["email"] = email;
  return fake::json(answer);
}

}  // namespace kw::test
