// The inbox routes of FakeMail: creating an inbox of the mailbox's domain and deleting the
// mailbox itself.
#include <algorithm>

#include "fake_common.hpp"
#include "fake_mail.hpp"

namespace kw::test {

using nlohmann::json;

void FakeMail::add_inbox_routes(FakeService& fake, const std::string& prefix) {
  fake.on("POST", prefix + "/mailbox/inboxes", [this](const FakeRequest& r) { return create_inbox(r); });
  fake.on("DELETE", prefix + "/mailbox/me", [this](const FakeRequest& r) { return delete_me(r); });
}

// Creates an inbox in the address book of the signed-in mailbox. mu_ is held from the check for a
// taken address to the entry in the book, so two requests for the same address cannot both pass.
FakeAnswer FakeMail::create_inbox(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  const std::string mailbox_id = mailbox_of_bearer(request);
  if (mailbox_id.empty()) return fake::error(401, "unauthorized", "Sign in again.");
  const auto mailbox = boxes_.mailbox_by_id(mailbox_id);
  if (!mailbox) return fake::error(404, "not_found", "That mailbox was not found.");
  const json body = request.json();
  // A body that is not an object gives no local part and is refused below. The later text_member
  // calls can therefore rely on an object.
  const auto local = body.is_object() ? fake::text_member(body, "localPart") : std::nullopt;
  // The domain is added from the mailbox's own address, so the local part may not contain an @
  // itself.
  if (!local || local->empty() || local->find('@') != std::string::npos) {
    return fake::json({{"message", json::array({"localPart should not be empty"})}, {"statusCode", 400}}, 400);
  }
  AddressBook& book = address_books_[mailbox_id];
  // The local part is lowercased before the comparison, so "Sales" is refused if "sales" is
  // already there.
  const std::string address = fake::ascii_lower(*local) + "@" + fake::domain_of(mailbox->address);
  const bool taken = address == mailbox->address ||
                     std::ranges::any_of(book.aliases, [&](const FakeAlias& a) { return a.address == address; }) ||
                     std::ranges::any_of(book.inboxes, [&](const FakeInbox& i) { return i.address == address; });
  if (taken) return fake::error(409, "address_taken", "That address is already taken.");
  const auto display_name = fake::text_member(body, "displayName");
  const auto password = fake::text_member(body, "password");
  FakeInbox inbox{.id = "ib-" + new_id(),
                  .address = address,
                  .display_name = display_name,
                  .login_enabled = password && !password->empty(),
                  .catch_all = false,
                  .is_me = false};
  // Only an inbox with a non-empty password is added to boxes_, under the same id, and can sign in
  // there. Without one it exists only as an entry in the address book. login_enabled also
  // guarantees that password has a value to read.
  if (inbox.login_enabled) {
    boxes_.add({.id = inbox.id,
                .address = address,
                .password = *password,
                .display_name = display_name.value_or(""),
                .color = ""});
  }
  book.inboxes.push_back(inbox);
  // The count goes up only when the book has usage set; otherwise there is nothing to keep in
  // step.
  if (book.usage) ++book.usage->used;
  return fake::json({{"id", inbox.id},
                     {"address", inbox.address},
                     {"displayName", display_name ? json(*display_name) : json(nullptr)},
                     {"loginEnabled", inbox.login_enabled},
                     {"catchAll", false},
                     {"isMe", false}},
                    201);
}

// Ends the mailbox's sessions and takes its address out of the inbox lists, once the confirmation
// matches.
FakeAnswer FakeMail::delete_me(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  const std::string mailbox_id = mailbox_of_bearer(request);
  if (mailbox_id.empty()) return fake::error(401, "unauthorized", "Sign in again.");
  const auto mailbox = boxes_.mailbox_by_id(mailbox_id);
  if (!mailbox) return fake::error(404, "not_found", "That mailbox was not found.");
  // Case is ignored on both sides. A missing confirm counts as an empty text and so does not match
  // the address.
  if (fake::ascii_lower(request.query_param("confirm").value_or("")) != fake::ascii_lower(mailbox->address)) {
    return fake::error(400, "confirm_mismatch", "Type the mailbox's address exactly to delete it.");
  }
  boxes_.revoke_sessions(mailbox->address);
  // All books are searched, because create_inbox enters an inbox in the book of the mailbox that
  // created it, not in the inbox's own.
  for (auto& [id, book] : address_books_) {
    std::erase_if(book.inboxes, [&](const FakeInbox& i) { return i.address == mailbox->address; });
  }
  return fake::status(204);
}

}  // namespace kw::test
