/*
 * Turns engine events and outbox items into JSON for their receivers. core_event_payload writes
 * the name from event_type first and then the fields of the event at hand, using the same item
 * writer as to_json. Both functions visit the event variant with one lambda per type, so a new
 * event type does not compile until both handle it.
 */
#include "mail_core/engine_events.hpp"

#include "kw_base/json.hpp"

namespace kw {
namespace {

// Joins several lambdas into one callable whose overloads std::visit picks from by the event's
// type.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for clang 16, which does not deduce an aggregate's template arguments.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

// Written in declared order; with nlohmann::json the keys come out sorted instead.
template <class J>
J outbox_item_json(const OutboxItem& item) {
  // One template serves both JSON kinds, so a field added here appears in to_json and in the event
  // payload alike.
  J out = J::object();
  out["id"] = item.id;
  out["accountId"] = item.account_id;
  out["draftId"] = item.draft_id;
  out["to"] = item.to;
  out["subject"] = item.subject;
  out["state"] = item.state;
  out["attempts"] = item.attempts;
  out["sendAfter"] = item.send_after;
  // An unset optional is written as null, so the key is present either way and readers need not
  // test for it.
  out["sendAt"] = json::or_null<J>(item.send_at);
  out["errorCode"] = json::or_null<J>(item.error_code);
  out["errorMessage"] = json::or_null<J>(item.error_message);
  out["errorFields"] = item.error_fields;
  return out;
}

}  // namespace

// nlohmann::json finds this function by argument-dependent lookup, so an OutboxItem can be
// assigned to a JSON value directly.
void to_json(nlohmann::json& out, const OutboxItem& item) { out = outbox_item_json<nlohmann::json>(item); }

// The views point to string literals and stay valid after the event is gone.
std::string_view event_type(const EngineEvent& event) {
  return std::visit(overloaded{
                        [](const events::MessagesChanged&) { return std::string_view("messagesChanged"); },
                        [](const events::AccountsChanged&) { return std::string_view("accountsChanged"); },
                        [](const events::OutboxChanged&) { return std::string_view("outboxChanged"); },
                        [](const events::SyncStatus&) { return std::string_view("syncStatus"); },
                        [](const events::NewMail&) { return std::string_view("newMail"); },
                        [](const events::Notice&) { return std::string_view("notice"); },
                        [](const events::DraftReplaced&) { return std::string_view("draftReplaced"); },
                        [](const events::Sent&) { return std::string_view("sent"); },
                    },
                    event);
}

// ordered_json keeps keys in the order of assignment, so "type" leads the payload and moving a
// line below changes the output.
nlohmann::ordered_json core_event_payload(const EngineEvent& event) {
  using J = nlohmann::ordered_json;
  J out = J::object();
  out["type"] = event_type(event);
  // The lambdas write into `out` by reference. AccountsChanged has no fields, so its payload is
  // just {"type":"accountsChanged"}; it still needs its empty lambda for the visit to compile.
  std::visit(
      overloaded{
          [&](const events::MessagesChanged& e) { out["accountId"] = json::or_null<J>(e.account_id); },
          [&](const events::AccountsChanged&) {},
          [&](const events::OutboxChanged& e) { out["item"] = e.item ? outbox_item_json<J>(*e.item) : J(nullptr); },
          [&](const events::SyncStatus& e) {
            out["accountId"] = e.account_id;
            out["ok"] = e.ok;
            out["offline"] = e.offline;
            out["at"] = e.at;
          },
          [&](const events::NewMail& e) {
            // Created as an array up front, so an event without items gives [] and not null.
            J items = J::array();
            for (const auto& i : e.items) {
              J item = J::object();
              item["id"] = i.id;
              item["accountId"] = i.account_id;
              item["accountAddress"] = i.account_address;
              item["fromName"] = i.from_name;
              item["subject"] = i.subject;
              items.push_back(std::move(item));
            }
            out["items"] = std::move(items);
          },
          [&](const events::Notice& e) {
            out["code"] = e.code;
            out["message"] = e.message;
          },
          [&](const events::DraftReplaced& e) { out["draftId"] = e.draft_id; },
          [&](const events::Sent& e) {
            out["accountId"] = e.account_id;
            out["to"] = e.to;
            out["from"] = e.from;
            out["messageId"] = e.message_id;
            // Null when the message has no scheduled time.
            out["scheduledAt"] = json::or_null<J>(e.scheduled_at);
          },
      },
      event);
  return out;
}

}  // namespace kw
