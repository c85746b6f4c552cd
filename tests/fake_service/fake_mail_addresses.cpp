// The address routes of FakeMail: a mailbox's aliases, the inboxes of its domain and the usage.
#include <algorithm>

#include "fake_common.hpp"
#include "fake_mail.hpp"

namespace kw::test {

using nlohmann::json;

namespace {

// The domain comes from the alias's own address, not from the mailbox, so an alias added with a
// ready-made address at another domain reports that domain. The list and the create answer both
// use this form, which keeps them alike.
json alias_json(const FakeAlias& a) {
  return {{"id", a.id},
          {"address", a.address},
          {"localPart", a.local_part},
          {"domain", fake::domain_of(a.address)},
          {"active", a.active}};
}

// The service's refusal of one field: 400 with a list of messages.
FakeAnswer field_refusal(std::string message) {
  return fake::json({{"message", json::array({std::move(message)})}, {"statusCode", 400}}, 400);
}

}  // namespace

// The handlers capture a bare `this`, so none of them may run once this FakeMail is gone.
void FakeMail::add_address_routes(FakeService& fake, const std::string& prefix) {
  fake.on("GET", prefix + "/mailbox/addresses", [this](const FakeRequest& r) { return addresses(r); });
  fake.on("POST", prefix + "/mailbox/aliases", [this](const FakeRequest& r) { return create_alias(r); });
  fake.on("DELETE", prefix + "/mailbox/aliases/:id", [this](const FakeRequest& r) { return remove_alias(r); });
}

// Seeds the model directly: unlike the POST route it neither looks for a taken address nor raises
// the usage's count, so a test that wants matching numbers sets them with `set_usage`.
std::string FakeMail::add_alias(const std::string& mailbox_id, FakeAlias alias) {
  const auto mailbox = boxes_.mailbox_by_id(mailbox_id);
  std::lock_guard lock(mu_);
  if (alias.id.empty()) alias.id = "al-" + new_id();
  if (alias.address.empty() && mailbox) alias.address = alias.local_part + "@" + fake::domain_of(mailbox->address);
  address_books_[mailbox_id].aliases.push_back(alias);
  return alias.id;
}

std::vector<FakeAlias> FakeMail::aliases(const std::string& mailbox_id) const {
  std::lock_guard lock(mu_);
  auto it = address_books_.find(mailbox_id);
  // Looks up with `find` because a const read must not create a book; a mailbox without one has no
  // aliases.
  return it == address_books_.end() ? std::vector<FakeAlias>() : it->second.aliases;
}

void FakeMail::set_can_manage(const std::string& mailbox_id, bool on) {
  std::lock_guard lock(mu_);
  address_books_[mailbox_id].can_manage = on;
}

// Replaces the whole quota. With none set, creating and removing aliases stop counting.
void FakeMail::set_usage(const std::string& mailbox_id, std::optional<FakeUsage> usage) {
  std::lock_guard lock(mu_);
  address_books_[mailbox_id].usage = std::move(usage);
}

std::optional<FakeUsage> FakeMail::usage(const std::string& mailbox_id) const {
  std::lock_guard lock(mu_);
  auto it = address_books_.find(mailbox_id);
  return it == address_books_.end() ? std::nullopt : it->second.usage;
}

// The inbox is stored exactly as given: no id is made, and `is_me` is the caller's to set.
void FakeMail::add_inbox(const std::string& mailbox_id, FakeInbox inbox) {
  std::lock_guard lock(mu_);
  address_books_[mailbox_id].inboxes.push_back(std::move(inbox));
}

FakeAnswer FakeMail::addresses(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  const std::string mailbox_id = mailbox_of_bearer(request);
  if (mailbox_id.empty()) return fake::error(401, "unauthorized", "Sign in again.");
  const auto mailbox = boxes_.mailbox_by_id(mailbox_id);
  if (!mailbox) return fake::error(404, "not_found", "That mailbox was not found.");
  // A mailbox that was never given addresses gets an empty book here, so it answers with empty
  // lists, canManage false and a null usage.
  const AddressBook& book = address_books_[mailbox_id];
  json me = {{"id", mailbox->id}, {"address", mailbox->address}};
  // An empty name leaves the member out, while an inbox without a name below carries an explicit
  // null.
  if (!mailbox->display_name.empty()) me["displayName"] = mailbox->display_name;
  json aliases = json::array();
  for (const auto& a : book.aliases) aliases.push_back(alias_json(a));
  json inboxes = json::array();
  for (const auto& i : book.inboxes) {
    inboxes.push_back({{"id", i.id},
                       {"address", i.address},
                       {"displayName", fake::or_null(i.display_name)},
                       {"loginEnabled", i.login_enabled},
                       {"catchAll", i.catch_all},
                       {"isMe", i.is_me}});
  }
  // Stays null unless a usage was set; within a usage, a missing `max` is null too.
  json usage = nullptr;
  if (book.usage) {
    usage = {{"domain", book.usage->domain},
             {"used", book.usage->used},
             {"max", book.usage->max ? json(*book.usage->max) : json(nullptr)}};
  }
  return fake::json({{"mailbox", std::move(me)},
                     {"canManage", book.can_manage},
                     {"aliases", std::move(aliases)},
                     {"inboxes", std::move(inboxes)},
                     {"usage", std::move(usage)}});
}

// Every check comes before the first change to the book, so a refused request leaves the aliases
// and the count as they were.
FakeAnswer FakeMail::create_alias(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  const std::string mailbox_id = mailbox_of_bearer(request);
  if (mailbox_id.empty()) return fake::error(401, "unauthorized", "Sign in again.");
  const auto mailbox = boxes_.mailbox_by_id(mailbox_id);
  if (!mailbox) return fake::error(404, "not_found", "That mailbox was not found.");
  const json body = request.json();
  const auto local = body.is_object() ? body.find("localPart") : body.end();
  // The order matters: `local` may be dereferenced only after the body is known to be an object
  // that has the member.
  if (!body.is_object() || local == body.end() || !local->is_string() || local->get<std::string>().empty()) {
    return field_refusal("localPart should not be empty");
  }
  const std::string local_part = local->get<std::string>();
  if (local_part.find('@') != std::string::npos) return field_refusal("localPart must not contain @");
  AddressBook& book = address_books_[mailbox_id];
  const std::string address = local_part + "@" + fake::domain_of(mailbox->address);
  // The comparison is exact, letter case included, and an inactive alias still holds its address.
  const bool taken = address == mailbox->address ||
                     std::ranges::any_of(book.aliases, [&](const FakeAlias& a) { return a.address == address; }) ||
                     std::ranges::any_of(book.inboxes, [&](const FakeInbox& i) { return i.address == address; });
  if (taken) return field_refusal("That address is already taken.");
  FakeAlias alias{.id = "al-" + new_id(), .local_part = local_part, .address = address, .active = true};
  book.aliases.push_back(alias);
  // `max` is only reported, never compared here, so the count can pass it.
  if (book.usage) ++book.usage->used;
  return fake::json(alias_json(alias), 201);
}

// Searches only the caller's own book, so the id of another mailbox's alias gets 404.
FakeAnswer FakeMail::remove_alias(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  const std::string mailbox_id = mailbox_of_bearer(request);
  if (mailbox_id.empty()) return fake::error(401, "unauthorized", "Sign in again.");
  AddressBook& book = address_books_[mailbox_id];
  const std::string& id = request.params.at("id");
  const auto erased = std::erase_if(book.aliases, [&](const FakeAlias& a) { return a.id == id; });
  if (erased == 0) return fake::error(404, "not_found", "That alias was not found.");
  // `used` is unsigned, so taking one from 0 would wrap to a huge number. That can arise when an
  // alias from `add_alias`, which was never counted, is removed while `used` is 0; it then stays
  // 0.
  if (book.usage && book.usage->used > 0) --book.usage->used;
  return fake::status(204);
}

}  // namespace kw::test
