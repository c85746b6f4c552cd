/*
 * Pins the JSON text of engine events and outbox items, character by character. Event payloads go
 * through core_event_payload and keep the order in which their keys are declared, with "type"
 * first. An outbox item converted on its own comes out with sorted keys instead. Both forms write
 * absent values as null rather than dropping the key.
 */
#include "mail_core/engine_events.hpp"

#include <gtest/gtest.h>

#include "kw_base/json.hpp"

namespace kw {
namespace {

// Leaves the send time and the error fields unset, so the event case shows their null and
// empty-list forms.
OutboxItem sample_item() {
  OutboxItem item;
  item.id = "o1";
  item.account_id = "a1";
  item.draft_id = "d1";
  item.to = "bo@example.test";
  item.subject = "Hi";
  item.state = "queued";
  item.attempts = 2;
  item.send_after = 1700000000000;
  return item;
}

TEST(CoreEvent, PayloadsInDeclaredOrderWithNulls) {
  struct Case {
    EngineEvent event;
    const char* json;
  };
  // The recipient comes before the sender in this aggregate; both are strings, so swapping them
  // would still compile. The last value is the absent schedule time.
  events::Sent sent{"a1", "bo@example.test", "ann@example.test", "m9", std::nullopt};
  // An item inside an event also keeps its declared order, "id" first, unlike the sorted form
  // tested below.
  const Case cases[] = {
      {events::MessagesChanged{}, R"({"type":"messagesChanged","accountId":null})"},
      {events::MessagesChanged{"a1"}, R"({"type":"messagesChanged","accountId":"a1"})"},
      {events::AccountsChanged{}, R"({"type":"accountsChanged"})"},
      {events::OutboxChanged{}, R"({"type":"outboxChanged","item":null})"},
      {events::OutboxChanged{sample_item()},
       R"({"type":"outboxChanged","item":{"id":"o1","accountId":"a1","draftId":"d1","to":"bo@example.test",)"
       R"("subject":"Hi","state":"queued","attempts":2,"sendAfter":1700000000000,"sendAt":null,)"
       R"("errorCode":null,"errorMessage":null,"errorFields":[]}})"},
      {events::SyncStatus{"a1", true, false, 42},
       R"({"type":"syncStatus","accountId":"a1","ok":true,"offline":false,"at":42})"},
      {events::NewMail{{NewMailItem{"m1", "a1", "ann@example.test", "Bo", "Lunch"}}},
       R"({"type":"newMail","items":[{"id":"m1","accountId":"a1","accountAddress":"ann@example.test","fromName":"Bo","subject":"Lunch"}]})"},
      {events::Notice{"sent_later", "Sent."}, R"({"type":"notice","code":"sent_later","message":"Sent."})"},
      {events::DraftReplaced{"d2"}, R"({"type":"draftReplaced","draftId":"d2"})"},
      {sent,
       R"({"type":"sent","accountId":"a1","to":"bo@example.test","from":"ann@example.test","messageId":"m9","scheduledAt":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core_event_payload(c.event).dump(), c.json);
  }
}

TEST(OutboxItemJson, ResultFormIsSorted) {
  // Works on a copy with a send time and one error field filled in, while the error code and
  // message stay null.
  auto item = sample_item();
  item.send_at = 5;
  item.error_fields = {"to"};
  EXPECT_EQ(Json(item).dump(), R"({"accountId":"a1","attempts":2,"draftId":"d1","errorCode":null,"errorFields":["to"],)"
                               R"("errorMessage":null,"id":"o1","sendAfter":1700000000000,"sendAt":5,"state":"queued",)"
                               R"("subject":"Hi","to":"bo@example.test"})");
}

}  // namespace
}  // namespace kw
