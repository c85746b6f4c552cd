/*
 * Decodes the JSON records of a mailbox's addresses and sends the requests that list addresses,
 * add or remove an alias and delete the mailbox. Reads pass a record's `deserialize` to
 * `ApiClient::send`, which gets the parsed body; the two deletes go through `dropping_answer`
 * instead. All four requests carry the token, so `may_follow` refuses redirects and a 3xx comes
 * back as an error. Calls block until the transfer ends or `stop` cancels it.
 */
#include "mail_api/addresses.hpp"

#include <utility>

// The address records follow the message records' rules: declared order, the last of a repeated
// member kept.
#include "messages_internal.hpp"

namespace kw::api {
namespace {

using json::Absent;
using json::Field;
using json::field;

// The changing requests answer with nothing the caller uses: success is any 2xx with an empty or
// JSON body.
ServiceResult<void> dropping_answer(ServiceResult<Json> answer) {
  // `ApiClient::send` has parsed the body by now: a 204 or an empty body arrives as null and
  // passes, while a 2xx whose body is not JSON arrives as an error.
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

}  // namespace

Decoded<AddressMailbox> AddressMailbox::deserialize(const Json& value) {
  // The compiler checks the member pointers but not the key strings, so a mistyped key still
  // builds.
  static constexpr Field<AddressMailbox> fields[] = {
      field<&AddressMailbox::id>("id"),
      field<&AddressMailbox::address>("address"),
      field<&AddressMailbox::display_name>("displayName"),
  };
  return read_message_record<AddressMailbox>(value, "struct AddressMailbox", fields);
}

Decoded<AliasView> AliasView::deserialize(const Json& value) {
  static constexpr Field<AliasView> fields[] = {
      field<&AliasView::id>("id"),
      field<&AliasView::address>("address"),
      field<&AliasView::local_part>("localPart"),
      field<&AliasView::domain>("domain"),
      field<&AliasView::active>("active"),
  };
  return read_message_record<AliasView>(value, "struct AliasView", fields);
}

Decoded<InboxView> InboxView::deserialize(const Json& value) {
  static constexpr Field<InboxView> fields[] = {
      field<&InboxView::id>("id"),
      field<&InboxView::address>("address"),
      field<&InboxView::display_name>("displayName"),
      field<&InboxView::login_enabled>("loginEnabled", Absent::Default),
      field<&InboxView::catch_all>("catchAll", Absent::Default),
      field<&InboxView::is_me>("isMe", Absent::Default),
  };
  return read_message_record<InboxView>(value, "struct InboxView", fields);
}

Decoded<AddressUsage> AddressUsage::deserialize(const Json& value) {
  static constexpr Field<AddressUsage> fields[] = {
      field<&AddressUsage::domain>("domain"),
      field<&AddressUsage::used>("used"),
      field<&AddressUsage::max>("max"),
  };
  return read_message_record<AddressUsage>(value, "struct AddressUsage", fields);
}

Decoded<AddressesView> AddressesView::deserialize(const Json& value) {
  // `mailbox` and `usage` lack the `Absent::Default` mark that the two lists and the flag carry.
  static constexpr Field<AddressesView> fields[] = {
      field<&AddressesView::mailbox>("mailbox"),
      field<&AddressesView::can_manage>("canManage", Absent::Default),
      field<&AddressesView::aliases>("aliases", Absent::Default),
      field<&AddressesView::inboxes>("inboxes", Absent::Default),
      field<&AddressesView::usage>("usage"),
  };
  return read_message_record<AddressesView>(value, "struct AddressesView", fields);
}

ServiceResult<AddressesView> addresses(const ApiClient& client, std::string_view token, std::stop_token stop) {
  return client.send(client.request(Method::Get, "/mailbox/addresses", token), AddressesView::deserialize, stop);
}

// A cancel or timeout does not tell whether the alias was created, as the service may already have
// acted on the request.
ServiceResult<AliasView> create_alias(const ApiClient& client, std::string_view token, std::string_view local_part,
                                      std::stop_token stop) {
  auto req = client.request(Method::Post, "/mailbox/aliases", token);
  // The double braces make an object: "sales" gives {"localPart":"sales"}, where single braces
  // would give a two-element array.
  req.json_body(Json{{"localPart", local_part}});
  return client.send(std::move(req), AliasView::deserialize, stop);
}

ServiceResult<void> remove_alias(const ApiClient& client, std::string_view token, std::string_view alias_id,
                                 std::stop_token stop) {
  // If the path cannot be filled, `ApiClient::make` stores the error in the request and `send`
  // returns it before any transfer starts.
  auto req = client.request(Method::Delete, fill_path("/mailbox/aliases/{aliasId}", {alias_id}), token);
  return dropping_answer(client.send(std::move(req), stop));
}

ServiceResult<void> delete_mailbox(const ApiClient& client, std::string_view token, std::string_view confirm,
                                   std::stop_token stop) {
  QueryWriter query;
  query.add("confirm", confirm);
  auto req = client.request(Method::Delete, "/mailbox/me", token);
  // The debug line in `send_for_decoding` cuts the URL at "?", so the `confirm` value stays out of
  // it.
  req.query(query);
  return dropping_answer(client.send(std::move(req), stop));
}

}  // namespace kw::api
