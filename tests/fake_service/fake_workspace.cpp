/*
 * Serves contacts, audiences, mailboxes and the operator's identity over the fake HTTP service,
 * from directories held in memory per operator e-mail. The constructor registers the routes, and a
 * request to one made by route goes through a wrapper that turns its bearer token into an
 * operator, takes the mutex and passes that operator's directory to the handler. Handlers
 * therefore run with the lock held and must not call public methods that take it again, such as
 * add_contact. Those methods let a test fill and read the same directories.
 */
#include "fake_workspace.hpp"

#include <algorithm>
#include <utility>

#include "fake_common.hpp"
#include "kw_base/time.hpp"

namespace kw::test {

using nlohmann::json;

std::string ws_lower(std::string_view text) { return fake::ascii_lower(text); }

// Only the text is lowered here; a needle with a capital letter would never match.
bool ws_holds(std::string_view text, const std::string& lower_needle) {
  return ws_lower(text).find(lower_needle) != std::string::npos;
}

std::uint64_t ws_number(const FakeRequest& request, std::string_view name, std::uint64_t fallback) {
  const auto text = request.query_param(name);
  // The limit of nine digits keeps stoull from overflowing. "25" gives 25 and "007" gives 7, while
  // "-1", "2x", "0" and "1234567890" give the fallback.
  if (!text || text->empty() || !std::ranges::all_of(*text, [](char c) { return c >= '0' && c <= '9'; }) ||
      text->size() > 9) {
    return fallback;
  }
  const std::uint64_t value = std::stoull(*text);
  return value == 0 ? fallback : value;
}

namespace {

// The optional text members of a contact body; false when one is of another type.
bool read_texts(const json& body, FakeWsContact& contact) {
  // An absent member leaves the contact as it was, which lets create and patch share this reader.
  // A null clears the role or phone.
  for (const auto& [key, member] : {std::pair{"role", &contact.role}, std::pair{"phone", &contact.phone}}) {
    const auto it = body.find(key);
    if (it == body.end()) continue;
    if (it->is_null()) {
      member->reset();
    } else if (it->is_string()) {
      *member = it->get<std::string>();
    } else {
      return false;
    }
  }
  // Name and status are plain strings with no empty state of their own, so null is refused here.
  for (const auto& [key, member] : {std::pair{"name", &contact.name}, std::pair{"status", &contact.status}}) {
    const auto it = body.find(key);
    if (it == body.end()) continue;
    if (!it->is_string()) return false;
    *member = it->get<std::string>();
  }
  // The given list replaces the old one as a whole. A bad entry returns false with the list half
  // filled, so callers must pass a scratch contact, not a stored one.
  if (const auto it = body.find("audienceIds"); it != body.end()) {
    if (!it->is_array()) return false;
    contact.audience_ids.clear();
    for (const auto& id : *it) {
      if (!id.is_string()) return false;
      contact.audience_ids.push_back(id.get<std::string>());
    }
  }
  if (const auto it = body.find("companyId"); it != body.end()) {
    if (it->is_null()) {
      contact.company_id.reset();
    } else if (it->is_string()) {
      contact.company_id = it->get<std::string>();
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// The routes capture this object and boxes is kept by reference, so both must outlive the requests
// the fake serves.
FakeWorkspace::FakeWorkspace(FakeService& fake, FakeMailboxes& boxes, std::string prefix)
    : base_url_(fake.url(prefix)), boxes_(boxes) {
  const std::string& p = prefix;
  route(fake, "GET", p + "/audiences", &FakeWorkspace::audiences);
  route(fake, "GET", p + "/contacts", &FakeWorkspace::list_contacts);
  route(fake, "POST", p + "/contacts", &FakeWorkspace::create_contact);
  route(fake, "GET", p + "/contacts/:id", &FakeWorkspace::get_contact);
  route(fake, "PATCH", p + "/contacts/:id", &FakeWorkspace::patch_contact);
  route(fake, "DELETE", p + "/contacts/:id", &FakeWorkspace::delete_contact);
  route_companies(fake, p);
  route(fake, "GET", p + "/auth/me", &FakeWorkspace::me);
  route(fake, "GET", p + "/workspace", &FakeWorkspace::workspace);
  route(fake, "GET", p + "/mailboxes", &FakeWorkspace::mailboxes);
  route_sandboxes(fake, p);
  route_contacts(fake, p);
  route_personalized(fake, p);
  // Last: the fake matches the newest route first, so these fixed paths win over /companies/:id.
  route_agent(fake, p);
  route_ai(fake, p);
}

void FakeWorkspace::route(FakeService& fake, const std::string& method, const std::string& pattern, Handler handler) {
  fake.on(method, pattern, [this, handler](const FakeRequest& request) {
    const auto auth = request.header("authorization");
    std::optional<FakeOperator> op;
    // The seven characters of "Bearer " are cut off before the lookup. A missing header, another
    // scheme or an unknown token all leave op empty and end in the 401 below.
    if (auth && auth->starts_with("Bearer ")) op = boxes_.operator_of_token(auth->substr(7));
    if (!op) return fake::error(401, "unauthorized", "Sign in again.");
    // The lock covers the whole handler, so its checks and changes are one step to other requests.
    // The lookup by e-mail makes an empty directory for an operator the test never set up, whose
    // role is then the default "Owner".
    std::lock_guard lock(mu_);
    return (this->*handler)(*op, by_operator_[op->email], request);
  });
}

void FakeWorkspace::set_info(const std::string& email, FakeWorkspaceInfo info) {
  std::lock_guard lock(mu_);
  by_operator_[email].info = std::move(info);
}

void FakeWorkspace::add_audience(const std::string& email, FakeWsAudience audience) {
  std::lock_guard lock(mu_);
  by_operator_[email].audiences.push_back(std::move(audience));
}

void FakeWorkspace::add_company(const std::string& email, FakeWsCompany company) {
  std::lock_guard lock(mu_);
  by_operator_[email].companies.push_back(std::move(company));
}

std::string FakeWorkspace::add_contact(const std::string& email, FakeWsContact contact) {
  std::lock_guard lock(mu_);
  // A given id or time is kept, so a test can fix them; neither the id nor the address is checked
  // for duplicates.
  if (contact.id.empty()) contact.id = new_id();
  if (contact.created_at == 0) contact.created_at = time::now_ms();
  by_operator_[email].contacts.push_back(contact);
  return contact.id;
}

// Returns a copy, which stays valid after the lock is released, and an unknown operator gives an
// empty list without gaining a directory.
std::vector<FakeWsContact> FakeWorkspace::contacts(const std::string& email) const {
  std::lock_guard lock(mu_);
  auto it = by_operator_.find(email);
  return it == by_operator_.end() ? std::vector<FakeWsContact>() : it->second.contacts;
}

// The caller must hold mu_. The counter is shared by all operators, so the ids it makes ("ct-1",
// "ct-2") do not repeat between directories.
std::string FakeWorkspace::new_id() { return "ct-" + std::to_string(++ids_made_); }

json FakeWorkspace::contact_json(const Directory& dir, const FakeWsContact& c) const {
  json audiences = json::array();
  // Audiences come out in the order of the contact's own ids, and an id with no matching audience
  // is left out.
  for (const auto& id : c.audience_ids) {
    for (const auto& a : dir.audiences) {
      if (a.id == id) audiences.push_back({{"id", a.id}, {"name", a.name}, {"color", a.color}});
    }
  }
  // Stays null in the answer when the contact has no linked company.
  json company = nullptr;
  if (const FakeWsCompany* co = linked_company(dir, c)) {
    company = {{"id", co->id},
               {"name", co->name},
               {"domain", co->domain},
               {"mono", co->mono},
               {"color", co->color},
               {"category", fake::or_null(co->category)},
               {"city", fake::or_null(co->city)},
               {"status", co->status},
               {"logoUrl", fake::or_null(co->logo_url)}};
  }
  return {{"id", c.id},
          {"name", c.name},
          {"email", c.email},
          {"role", fake::or_null(c.role)},
          {"phone", fake::or_null(c.phone)},
          {"status", c.status},
          {"audiences", std::move(audiences)},
          {"company", std::move(company)},
          {"companyLink", company_link(dir, c)},
          {"heldOutOfMarketing", c.held_out && c.audience_ids.empty()},
          {"createdAt", time::utc_ms_text(c.created_at)}};
}

FakeAnswer FakeWorkspace::audiences(const FakeOperator&, Directory& dir, const FakeRequest&) {
  json out = json::array();
  for (const auto& a : dir.audiences) {
    // Membership lives on the contacts, so counts are worked out for each request. A contact in
    // two audiences counts in both: two contacts, one of them in both audiences and the other in
    // one, give counts adding up to 3 with totalContacts 2.
    const auto count = std::ranges::count_if(dir.contacts, [&](const FakeWsContact& c) {
      return std::ranges::find(c.audience_ids, a.id) != c.audience_ids.end();
    });
    out.push_back({{"id", a.id}, {"name", a.name}, {"color", a.color}, {"count", count}});
  }
  return fake::json({{"audiences", std::move(out)}, {"totalContacts", dir.contacts.size()}});
}

FakeAnswer FakeWorkspace::get_contact(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  const std::string& id = request.params.at("id");
  for (const auto& c : dir.contacts) {
    if (c.id == id) return fake::json(contact_json(dir, c));
  }
  return fake::not_found();
}

FakeAnswer FakeWorkspace::create_contact(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  // The role is checked before the body is read, so a Viewer gets 403 even for a malformed
  // contact.
  if (!ws_may_manage(dir.info.role)) return ws_forbidden();
  const json body = request.json();
  FakeWsContact contact;
  const auto email = body.is_object() ? body.find("email") : body.end();
  // The order matters: email is dereferenced only once it is known to exist.
  if (!body.is_object() || email == body.end() || !email->is_string() || !read_texts(body, contact)) {
    return ws_bad_request("email", "must be an email");
  }
  contact.email = email->get<std::string>();
  if (!ws_is_address(contact.email)) return ws_bad_request("email", "must be an email");
  const std::string wanted = ws_lower(contact.email);
  if (std::ranges::any_of(dir.contacts, [&](const FakeWsContact& c) { return ws_lower(c.email) == wanted; })) {
    return fake::error(409, "conflict", wanted + " is already a contact in this workspace");
  }
  // A company named in the request counts as picked by hand, so the link is not left to the
  // e-mail's domain.
  if (contact.company_id) contact.link_mode = "manual";
  contact.id = new_id();
  contact.created_at = time::now_ms();
  dir.contacts.push_back(contact);
  return fake::json(contact_json(dir, contact), 201);
}

// An email in the body has no effect, since read_texts does not read that member.
FakeAnswer FakeWorkspace::patch_contact(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  if (!ws_may_manage(dir.info.role)) return ws_forbidden();
  const std::string& id = request.params.at("id");
  const json body = request.json();
  for (auto& c : dir.contacts) {
    if (c.id != id) continue;
    // Changes go to a copy first, so a body refused halfway leaves the stored contact untouched.
    FakeWsContact changed = c;
    if (!body.is_object() || !read_texts(body, changed)) {
      return fake::json({{"message", json::array({"invalid contact"})}, {"statusCode", 400}}, 400);
    }
    c = std::move(changed);
    // Reads c, not changed, which has just been moved from.
    return fake::json(contact_json(dir, c));
  }
  return fake::not_found();
}

FakeAnswer FakeWorkspace::delete_contact(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  if (!ws_may_manage(dir.info.role)) return ws_forbidden();
  const std::string& id = request.params.at("id");
  // erase_if gives the number removed, so deleting the same id twice answers 204 and then 404. No
  // audience needs updating, as membership goes with the contact.
  if (std::erase_if(dir.contacts, [&](const FakeWsContact& c) { return c.id == id; }) == 0) return fake::not_found();
  return fake::status(204);
}

FakeAnswer FakeWorkspace::me(const FakeOperator& op, Directory& dir, const FakeRequest&) {
  return fake::json({{"user", {{"email", op.email}, {"name", dir.info.user_name}, {"role", dir.info.role}}}});
}

FakeAnswer FakeWorkspace::workspace(const FakeOperator&, Directory& dir, const FakeRequest&) {
  // An empty postal address is sent as null, not as an empty string.
  return fake::json(
      {{"name", dir.info.name},
       {"postalAddress", dir.info.postal_address.empty() ? json(nullptr) : json(dir.info.postal_address)}});
}

FakeAnswer FakeWorkspace::mailboxes(const FakeOperator& op, Directory& dir, const FakeRequest&) {
  json out = json::array();
  // Granted addresses come first and are always active and able to send; only the added mailboxes
  // carry their own flags. The two lists are not merged, so an address in both appears twice.
  for (const auto& address : op.addresses)
    out.push_back({{"address", address}, {"archived", false}, {"canSend", true}});
  for (const auto& m : dir.mailboxes) {
    out.push_back({{"address", m.address}, {"archived", m.archived}, {"canSend", m.can_send}});
  }
  return fake::json({{"mailboxes", std::move(out)}});
}

void FakeWorkspace::add_mailbox(const std::string& email, FakeWsMailbox mailbox) {
  std::lock_guard lock(mu_);
  by_operator_[email].mailboxes.push_back(std::move(mailbox));
}

}  // namespace kw::test
