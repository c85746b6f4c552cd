// The fake's e-mail sandboxes: the workspace routes of each operator's sandboxes and their trapped
// messages, the send endpoint the credentials name, and the demo's image.
#include <algorithm>
#include <utility>

#include "fake_common.hpp"
#include "fake_workspace.hpp"
#include "kw_base/rt.hpp"
#include "kw_base/time.hpp"

namespace kw::test {

using nlohmann::json;

namespace {

// Appended to the workspace prefix in two places, the route that accepts messages and the
// apiEndpoint that credentials_json reports, so both must keep using this one constant.
constexpr std::string_view SEND_PATH = "/sandbox-send";
constexpr std::int64_t MAX_NAME = 64;
constexpr std::int64_t MAX_LABEL = 80;

// The fallback for a failed random_hex is two zeros per byte, so the length stays the same either
// way: hex(6) gives 12 characters.
std::string hex(std::size_t bytes) { return rt::random_hex(bytes).value_or(std::string(bytes * 2, '0')); }

FakeAnswer done() { return fake::status(204); }

// A 1×1 PNG (a blue dot) for the demo's welcome message.
const std::string& dot_png() {
  static const std::string png = [] {
    static constexpr unsigned char bytes[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00,
        0x0c, 0x49, 0x44, 0x41, 0x54, 0x08, 0xd7, 0x63, 0x10, 0x95, 0x3f, 0x0f, 0x00, 0x01, 0x7f, 0x00, 0xd1, 0x1e,
        0x38, 0x6f, 0x8a, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // The length is passed explicitly because the data contains zero bytes; reading it as a C
    // string would stop at the first of them.
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }();
  return png;
}

// Compares exact, case-sensitive role names, so "Viewer", an empty role or any unknown text is
// refused.
bool may_change(const std::string& role) { return role == "Owner" || role == "Admin" || role == "Developer"; }

// Returns a pointer into the vector, or null for an unknown id. Adding or removing sandboxes may
// invalidate it, so use it only while the vector stays as it is.
FakeSandbox* find_sandbox(std::vector<FakeSandbox>& all, const std::string& id) {
  const auto it = std::ranges::find(all, id, &FakeSandbox::id);
  return it == all.end() ? nullptr : &*it;
}

json strings(const std::vector<std::string>& items) { return json(items); }

// Counted from the read flags on each call, so handlers that read, delete or empty messages have
// no separate counter to keep in step.
std::int64_t unread_of(const FakeSandbox& s) {
  return std::ranges::count_if(s.messages, [](const FakeTrapped& m) { return !m.read; });
}

std::string address_line(const std::string& name, const std::string& address) {
  return name.empty() ? address : name + " <" + address + ">";
}

// Rebuilds the message text from the stored fields on every call; get_trapped takes sizeBytes from
// it, so that size equals what the raw route serves. Recipients are joined with ", ", so a and b
// give "To: a, b". The cc list is not written.
std::string raw_of(const FakeTrapped& m) {
  std::string raw = "From: " + address_line(m.from_name, m.from_address) + "\r\n";
  std::string to;
  for (const auto& t : m.to) to += (to.empty() ? "" : ", ") + t;
  raw += "To: " + to + "\r\nSubject: " + m.subject + "\r\n";
  for (const auto& [name, value] : m.headers) raw += name + ": " + value + "\r\n";
  // The empty line ends the header block; without it a mail parser would read the body as more
  // headers.
  raw += "\r\n";
  // The text body wins when both exist, and the HTML is then left out. With neither, the result
  // ends after the empty line.
  raw += m.body_text.value_or(m.body_html.value_or(""));
  return raw;
}

// Reads {name, projectLabel, color} into the sandbox; an error answer when a member is wrong.
std::optional<FakeAnswer> read_sandbox_body(const json& body, FakeSandbox& s, bool creating) {
  if (!body.is_object()) return fake::error(400, "bad_request", "The body must be a JSON object.");
  // A missing key leaves the field as it was, which is what lets PATCH send only some members. A
  // present key must be a string, so null is refused too. The limit counts bytes, not characters:
  // a 64-byte name passes and 65 bytes fail.
  const auto text = [&](const char* key, std::string& into, std::int64_t max) -> std::optional<FakeAnswer> {
    const auto it = body.find(key);
    if (it == body.end()) return std::nullopt;
    if (!it->is_string()) return fake::error(400, "bad_request", std::string(key) + " must be text.");
    const auto value = it->get<std::string>();
    if (static_cast<std::int64_t>(value.size()) > max) {
      return fake::error(400, "bad_request", std::string(key) + " is too long.");
    }
    into = value;
    return std::nullopt;
  };
  // The fields are written one after another, so a bad color is found only after name and
  // projectLabel have already been stored in s. Callers must therefore pass an object they can
  // throw away on error.
  if (auto bad = text("name", s.name, MAX_NAME)) return bad;
  if (auto bad = text("projectLabel", s.project_label, MAX_LABEL)) return bad;
  if (auto bad = text("color", s.color, 16)) return bad;
  // A new sandbox starts with an empty name, so this catches both a missing name and an explicit
  // "".
  if (creating && s.name.empty()) return fake::error(400, "bad_request", "name is required");
  return std::nullopt;
}

}  // namespace

void FakeWorkspace::route_sandboxes(FakeService& fake, const std::string& p) {
  route(fake, "GET", p + "/sandboxes", &FakeWorkspace::list_sandboxes);
  route(fake, "POST", p + "/sandboxes", &FakeWorkspace::create_sandbox);
  route(fake, "PATCH", p + "/sandboxes/:id", &FakeWorkspace::patch_sandbox);
  route(fake, "GET", p + "/sandboxes/:id/credentials", &FakeWorkspace::sandbox_credentials);
  route(fake, "POST", p + "/sandboxes/:id/credentials", &FakeWorkspace::reset_credentials);
  route(fake, "GET", p + "/sandboxes/:id/messages", &FakeWorkspace::list_trapped);
  route(fake, "DELETE", p + "/sandboxes/:id/messages", &FakeWorkspace::empty_trapped);
  route(fake, "GET", p + "/sandboxes/:id/messages/:mid", &FakeWorkspace::get_trapped);
  route(fake, "DELETE", p + "/sandboxes/:id/messages/:mid", &FakeWorkspace::delete_trapped);
  route(fake, "GET", p + "/sandboxes/:id/messages/:mid/raw", &FakeWorkspace::raw_trapped);
  route(fake, "POST", p + "/sandboxes/:id/read-all", &FakeWorkspace::read_all);
  // Registered with fake.on instead of route because the sender is known by a sandbox token and
  // not as an operator. The handler gets no Directory, so it takes mu_ itself before api_send
  // walks all of them.
  fake.on("POST", p + std::string(SEND_PATH), [this](const FakeRequest& request) {
    std::lock_guard lock(mu_);
    return api_send(request);
  });
  // Needs no lock, since it touches no workspace state: one fixed name is answered and any other
  // is a 404.
  fake.on("GET", p + "/sandbox-assets/:name", [](const FakeRequest& request) {
    if (request.params.at("name") != "welcome.png") return fake::not_found();
    return fake::status(200, dot_png(), "image/png");
  });
}

// Stores the role unchecked and creates the operator's entry if there is none yet. Handlers read
// the role from the directory on each request, so a change applies to the next call.
void FakeWorkspace::set_role(const std::string& email, std::string role) {
  std::lock_guard lock(mu_);
  by_operator_[email].info.role = std::move(role);
}

// Fills only what is empty, so a test can preset an id or a token and keep it, and
// reset_credentials can force new values by clearing the old. It advances ids_made_, which trapped
// messages share: a first sandbox "sbx-1" may be followed by "trap-2". Call it with mu_ held.
void FakeWorkspace::fill_sandbox(FakeSandbox& s) {
  if (s.id.empty()) s.id = "sbx-" + std::to_string(++ids_made_);
  if (s.username.empty()) s.username = "sbx_" + hex(6);
  if (s.password.empty()) s.password = hex(12);
  if (s.api_token.empty()) s.api_token = "kwsbx_" + hex(16);
}

std::string FakeWorkspace::add_sandbox(const std::string& email, FakeSandbox sandbox) {
  std::lock_guard lock(mu_);
  // Must come before the copy into the directory, so that the id returned is the id stored.
  fill_sandbox(sandbox);
  by_operator_[email].sandboxes.push_back(sandbox);
  return sandbox.id;
}

// Puts a ready-made message into a sandbox without going through the send endpoint. Returns false
// when that operator has no sandbox with this id. A preset id, time or read flag is kept.
bool FakeWorkspace::trap(const std::string& email, const std::string& sandbox_id, FakeTrapped message) {
  std::lock_guard lock(mu_);
  FakeSandbox* s = find_sandbox(by_operator_[email].sandboxes, sandbox_id);
  if (s == nullptr) return false;
  if (message.id.empty()) message.id = "trap-" + std::to_string(++ids_made_);
  if (message.trapped_at == 0) message.trapped_at = time::now_ms();
  // Lists are served in stored order, so inserting at the front puts the latest arrival first. A
  // preset trapped_at does not affect the position.
  s->messages.insert(s->messages.begin(), std::move(message));
  return true;
}

// Carries no username, password or token, because list_sandboxes sends it to every role, Viewer
// included.
json FakeWorkspace::sandbox_json(const FakeSandbox& s) const {
  const std::string slug = ws_lower(s.name);
  return {{"id", s.id},
          {"slug", slug},
          {"name", s.name},
          {"projectLabel", s.project_label},
          {"color", s.color},
          {"total", s.messages.size()},
          {"unread", unread_of(s)},
          {"messageCap", 500},
          {"inboundLive", s.inbound_live},
          {"inboxAddress", s.inbox_address.empty() ? json(nullptr) : json(s.inbox_address)},
          {"inboxAddressSuffixed", false},
          {"retentionDays", s.retention_days}};
}

json FakeWorkspace::credentials_json(const FakeSandbox& s) const {
  const auto at = s.inbox_address.find('@');
  return {{"host", "127.0.0.1"},
          {"port", 2525},
          {"username", s.username},
          {"password", s.password},
          {"tls", "none"},
          {"maxRecipients", 50},
          {"maxMessageBytes", 10 * 1024 * 1024},
          {"retentionDays", s.retention_days},
          {"apiEndpoint", base_url_ + std::string(SEND_PATH)},
          {"inboxId", s.id},
          {"apiTokenHint", s.api_token.substr(s.api_token.size() - 4)},
          {"inboxAddress", s.inbox_address.empty() ? json(nullptr) : json(s.inbox_address)},
          {"inboundDomain", at == std::string::npos ? json(nullptr) : json(s.inbox_address.substr(at + 1))},
          {"inboundLive", s.inbound_live}};
}

// No role check here: a Viewer may list. The order is that in which the sandboxes were added.
FakeAnswer FakeWorkspace::list_sandboxes(const FakeOperator&, Directory& dir, const FakeRequest&) {
  json out = json::array();
  for (const auto& s : dir.sandboxes) out.push_back(sandbox_json(s));
  return fake::json(out);
}

FakeAnswer FakeWorkspace::create_sandbox(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  if (!may_change(dir.info.role)) return ws_forbidden();
  FakeSandbox s;
  if (auto bad = read_sandbox_body(request.json(), s, true)) return *bad;
  // Runs after the body has been accepted, so a refused request uses up no id.
  fill_sandbox(s);
  dir.sandboxes.push_back(s);
  return fake::json(sandbox_json(s), 201);
}

FakeAnswer FakeWorkspace::patch_sandbox(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  if (!may_change(dir.info.role)) return ws_forbidden();
  FakeSandbox* s = find_sandbox(dir.sandboxes, request.params.at("id"));
  if (s == nullptr) return fake::not_found();
  // The edit is made on a copy because read_sandbox_body can fail halfway. With {"name": "X",
  // "color": 5} the copy already has the new name when the color is refused, and the stored
  // sandbox stays untouched.
  FakeSandbox changed = *s;
  if (auto bad = read_sandbox_body(request.json(), changed, false)) return *bad;
  // The copy starts with the stored name, so a body without name passes; this refuses one that
  // sets it to "".
  if (changed.name.empty()) return fake::error(400, "bad_request", "name is required");
  *s = std::move(changed);
  return fake::json(sandbox_json(*s));
}

FakeAnswer FakeWorkspace::sandbox_credentials(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  // Even reading credentials needs a changing role. The check comes before the lookup, so a Viewer
  // gets 403 for an unknown id as well.
  if (!may_change(dir.info.role)) return ws_forbidden();
  const FakeSandbox* s = find_sandbox(dir.sandboxes, request.params.at("id"));
  return s == nullptr ? fake::not_found() : fake::json(credentials_json(*s));
}

FakeAnswer FakeWorkspace::reset_credentials(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  if (!may_change(dir.info.role)) return ws_forbidden();
  FakeSandbox* s = find_sandbox(dir.sandboxes, request.params.at("id"));
  if (s == nullptr) return fake::not_found();
  // fill_sandbox replaces only empty values, so clearing these two is what triggers new ones. The
  // id and username stay. The old token stops working at once, because api_send compares with the
  // stored one.
  s->password.clear();
  s->api_token.clear();
  fill_sandbox(*s);
  json out = credentials_json(*s);
  // The full token is added to this answer alone; sandbox_credentials shows just its last four
  // characters.
  out["apiToken"] = s->api_token;
  return fake::json(out);
}

FakeAnswer FakeWorkspace::list_trapped(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  const FakeSandbox* s = find_sandbox(dir.sandboxes, request.params.at("id"));
  if (s == nullptr) return fake::not_found();
  // The term is lowered once, before it is handed to ws_holds. A missing search parameter becomes
  // "", which matches every message.
  const std::string q = ws_lower(request.query_param("search").value_or(""));
  json out = json::array();
  for (const auto& m : s->messages) {
    bool match = q.empty() || ws_holds(m.subject, q) || ws_holds(m.from_address, q);
    // One matching recipient is enough. The sender's name, the cc list and the bodies are not
    // searched.
    for (const auto& t : m.to) match = match || ws_holds(t, q);
    if (!match) continue;
    out.push_back({{"id", m.id},
                   {"subject", m.subject},
                   {"read", m.read},
                   {"trappedAt", time::utc_ms_text(m.trapped_at)},
                   {"toAddresses", strings(m.to)}});
  }
  return fake::json(out);
}

FakeAnswer FakeWorkspace::empty_trapped(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  if (!may_change(dir.info.role)) return ws_forbidden();
  FakeSandbox* s = find_sandbox(dir.sandboxes, request.params.at("id"));
  if (s == nullptr) return fake::not_found();
  // Removes the messages only; the sandbox and its credentials remain. An already empty sandbox
  // also answers 204.
  s->messages.clear();
  return done();
}

FakeAnswer FakeWorkspace::get_trapped(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  FakeSandbox* s = find_sandbox(dir.sandboxes, request.params.at("id"));
  if (s == nullptr) return fake::not_found();
  const auto it = std::ranges::find(s->messages, request.params.at("mid"), &FakeTrapped::id);
  if (it == s->messages.end()) return fake::not_found();
  // Opening a message marks it read for any role, which lowers the unread count in the next list.
  // Fetching the raw text does not.
  it->read = true;
  json headers = json::array();
  for (const auto& [name, value] : it->headers) headers.push_back({{"name", name}, {"value", value}});
  // Tells an absent value from an empty one: no body gives null, while a body of "" stays "".
  const auto or_null = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  return fake::json({{"subject", it->subject},
                     {"fromName", it->from_name.empty() ? json(nullptr) : json(it->from_name)},
                     {"fromAddress", it->from_address},
                     {"toAddresses", strings(it->to)},
                     {"ccAddresses", strings(it->cc)},
                     {"trappedAt", time::utc_ms_text(it->trapped_at)},
                     {"bodyHtml", or_null(it->body_html)},
                     {"bodyText", or_null(it->body_text)},
                     {"envelopeFrom", it->from_address},
                     {"envelopeTo", strings(it->to)},
                     {"transport", it->transport},
                     {"clientIp", or_null(it->client_ip)},
                     {"sizeBytes", raw_of(*it).size()},
                     {"headers", headers}});
}

FakeAnswer FakeWorkspace::delete_trapped(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  if (!may_change(dir.info.role)) return ws_forbidden();
  FakeSandbox* s = find_sandbox(dir.sandboxes, request.params.at("id"));
  if (s == nullptr) return fake::not_found();
  // The number of erased messages decides the answer, so deleting the same message twice gives 204
  // and then 404.
  const auto gone = std::erase_if(s->messages, [&](const FakeTrapped& m) { return m.id == request.params.at("mid"); });
  return gone == 0 ? fake::not_found() : done();
}

FakeAnswer FakeWorkspace::raw_trapped(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  const FakeSandbox* s = find_sandbox(dir.sandboxes, request.params.at("id"));
  if (s == nullptr) return fake::not_found();
  const auto it = std::ranges::find(s->messages, request.params.at("mid"), &FakeTrapped::id);
  if (it == s->messages.end()) return fake::not_found();
  return fake::status(200, raw_of(*it), "text/plain; charset=utf-8");
}

FakeAnswer FakeWorkspace::read_all(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  if (!may_change(dir.info.role)) return ws_forbidden();
  FakeSandbox* s = find_sandbox(dir.sandboxes, request.params.at("id"));
  if (s == nullptr) return fake::not_found();
  for (auto& m : s->messages) m.read = true;
  return done();
}

// Finds the sandbox by its token alone, across all operators, then traps the message there. The
// caller must hold mu_, as the route's lambda does.
FakeAnswer FakeWorkspace::api_send(const FakeRequest& request) {
  const auto auth = request.header("authorization");
  if (!auth || !auth->starts_with("Bearer ")) return fake::error(401, "unauthorized", "A sandbox token is required.");
  // 7 is the length of "Bearer ", including the space.
  const std::string token = auth->substr(7);
  FakeSandbox* target = nullptr;
  for (auto& [email, dir] : by_operator_) {
    for (auto& s : dir.sandboxes) {
      // The header "Bearer " with nothing after it gives an empty token, which must not match a
      // sandbox whose token is empty.
      if (!token.empty() && s.api_token == token) target = &s;
    }
  }
  if (target == nullptr) return fake::error(401, "unauthorized", "That sandbox token is not valid.");
  const json body = request.json();
  if (!body.is_object()) return fake::error(400, "bad_request", "The body must be a JSON object.");
  FakeTrapped m;
  // A member of the wrong type counts as absent here, unlike in read_sandbox_body, where it is a
  // 400.
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
  };
  const std::string from = text("from").value_or("");
  const auto lt = from.find('<');
  const auto gt = from.rfind('>');
  if (lt != std::string::npos && gt != std::string::npos && gt > lt) {
    m.from_address = from.substr(lt + 1, gt - lt - 1);
    m.from_name = from.substr(0, lt);
    while (!m.from_name.empty() && m.from_name.back() == ' ') m.from_name.pop_back();
  } else {
    m.from_address = from;
  }
  // Accepts one string or an array of strings. Other array elements are skipped, and a missing
  // "to" leaves the list empty without an error.
  if (const auto to = body.find("to"); to != body.end()) {
    if (to->is_string()) m.to.push_back(to->get<std::string>());
    if (to->is_array()) {
      for (const auto& t : *to) {
        if (t.is_string()) m.to.push_back(t.get<std::string>());
      }
    }
  }
  m.subject = text("subject").value_or("");
  m.body_html = text("html");
  m.body_text = text("text");
  m.transport = "api";
  m.client_ip = "127.0.0.1";
  m.id = "trap-" + std::to_string(++ids_made_);
  m.trapped_at = time::now_ms();
  // Inserted as a copy, because m.id is still needed for the answer.
  target->messages.insert(target->messages.begin(), m);
  return fake::json({{"id", m.id}}, 201);
}

}  // namespace kw::test
