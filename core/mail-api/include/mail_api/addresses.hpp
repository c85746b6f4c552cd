// Addresses of a mailbox: its own address with its aliases, the inboxes of its domain and the
// domain's address quota; creating and removing an alias; deleting the mailbox itself.
//
//   auto view = api::addresses(client, token, stop);
//   if (!view) return ...;                      // a ServiceError: status, code, message
//   for (const api::AliasView& alias : view->aliases) ...
//
// Records are read by the base library's strict reader in declared order, like the message
// records: members match by exact name, unknown members are skipped at every depth, a required
// member missing fails with "missing field `x`", a member of the wrong JSON type with "invalid
// type: found <kind>, expected <what>"; a member repeated in one object keeps its last value.
// Optional members take null as absent; defaulted flags and lists refuse null. None of these
// requests carries an idempotency key: a caller repeats one only after a 401.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mail_api/client.hpp"

namespace kw::api {

// The mailbox that asked. "struct AddressMailbox"; id and address required.
struct AddressMailbox {
  std::string id;
  std::string address;
  std::optional<std::string> display_name;

  static Decoded<AddressMailbox> deserialize(const nlohmann::json& value);
  bool operator==(const AddressMailbox&) const = default;
};

// One alias of the mailbox (also the answer of creating one). "struct AliasView"; id and address
// required. Only an explicit `active` false marks an alias inactive; the domain is carried, not
// used.
struct AliasView {
  std::string id;
  std::string address;
  std::optional<std::string> local_part;
  std::optional<std::string> domain;
  std::optional<bool> active;

  static Decoded<AliasView> deserialize(const nlohmann::json& value);
  bool operator==(const AliasView&) const = default;
};

// One inbox of the mailbox's domain (also the answer of creating one). "struct InboxView"; id and
// address required, the three flags false when absent.
struct InboxView {
  std::string id;
  std::string address;
  std::optional<std::string> display_name;
  bool login_enabled = false;
  bool catch_all = false;
  bool is_me = false;

  static Decoded<InboxView> deserialize(const nlohmann::json& value);
  bool operator==(const InboxView&) const = default;
};

// The address quota of the domain: inboxes and aliases together. "struct AddressUsage"; domain
// and used required; no `max` means no limit. Negative and fractional counts are refused.
struct AddressUsage {
  std::string domain;
  std::uint64_t used = 0;
  std::optional<std::uint64_t> max;

  static Decoded<AddressUsage> deserialize(const nlohmann::json& value);
  bool operator==(const AddressUsage&) const = default;
};

// The answer of GET /mailbox/addresses. "struct AddressesView"; only `mailbox` is required.
// `can_manage` says whether this sign-in may change aliases and inboxes; the engine passes it on.
struct AddressesView {
  AddressMailbox mailbox;
  bool can_manage = false;
  std::vector<AliasView> aliases;
  std::vector<InboxView> inboxes;
  std::optional<AddressUsage> usage;

  static Decoded<AddressesView> deserialize(const nlohmann::json& value);
  bool operator==(const AddressesView&) const = default;
};

// ---- Endpoint functions. None trims or checks what it is given.

// GET /mailbox/addresses.
ServiceResult<AddressesView> addresses(const ApiClient& client, std::string_view token, std::stop_token stop = {});

// POST /mailbox/aliases {"localPart": …}. A refused alias is the service's error answer (400 with
// field messages: kind Validation).
ServiceResult<AliasView> create_alias(const ApiClient& client, std::string_view token, std::string_view local_part,
                                      std::stop_token stop = {});

// DELETE /mailbox/aliases/{id}, the id as one encoded path segment (an empty one is refused
// before sending). Any 2xx answer with an empty or JSON body succeeds; the body is dropped.
ServiceResult<void> remove_alias(const ApiClient& client, std::string_view token, std::string_view alias_id,
                                 std::stop_token stop = {});

// DELETE /mailbox/me?confirm=…, the pair sent also when the text is empty. Answered as
// `remove_alias`.
ServiceResult<void> delete_mailbox(const ApiClient& client, std::string_view token, std::string_view confirm,
                                   std::stop_token stop = {});

}  // namespace kw::api
