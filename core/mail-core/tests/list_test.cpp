#include "list.hpp"

#include <gtest/gtest.h>

namespace kw::list {
namespace {

TEST(ListJson, SummaryWritesAllThirtyKeysInByteOrder) {
  MessageSummary row;
  row.id = "m1";
  row.account_id = "acc";
  row.account_address = "me@example.org";
  row.folder = "inbox";
  row.source = "server";
  row.received_at = -5;
  const nlohmann::json out = row;
  const std::string text = out.dump();
  EXPECT_EQ(text, R"({"accountAddress":"me@example.org","accountId":"acc","authFailChip":null,"authSummary":null,)"
                  R"("avatarColor":null,"folder":"inbox","from":"","fromName":"","hasAttachments":false,"id":"m1",)"
                  R"("label":null,"labelColor":null,"outgoing":false,"pending":false,"receivedAt":-5,)"
                  R"("resurfacedAt":null,"scheduleError":null,"scheduledAt":null,"snippet":"","snoozedUntil":null,)"
                  R"("source":"server","starred":false,"status":null,"subject":"","threadCount":1,"threadHasMe":false,)"
                  R"("threadId":null,"to":"","toName":null,"unread":false})");
  EXPECT_EQ(out.size(), 30u);

  row.thread_id = "t";
  row.thread_count = 4'000'000'000u;
  row.to_name = "Bo";
  row.scheduled_at = 7;
  row.status = "scheduled";
  const nlohmann::json filled = row;
  EXPECT_EQ(filled["threadId"], "t");
  EXPECT_EQ(filled["threadCount"], 4'000'000'000u);
  EXPECT_EQ(filled["toName"], "Bo");
  EXPECT_EQ(filled["scheduledAt"], 7);
  EXPECT_EQ(filled["status"], "scheduled");
  EXPECT_EQ(filled.size(), 30u);
}

TEST(ListJson, PageWritesArraysEvenWhenEmpty) {
  EXPECT_EQ(nlohmann::json(MessageListPage{}).dump(),
            R"({"counts":[],"hasMore":false,"labels":[],"rows":[],"total":0,"unread":0})");

  MessageListPage page;
  page.rows.resize(2);
  page.rows[1].id = "second";
  page.total = 12;
  page.unread = 3;
  page.has_more = true;
  page.counts = {{"inbox", 3}, {"snoozed", 0}};
  page.labels = {{"Work", "#aa0000"}};
  const nlohmann::json out = page;
  EXPECT_EQ(out["rows"].size(), 2u);
  EXPECT_EQ(out["rows"][1]["id"], "second");
  EXPECT_EQ(out["rows"][0].size(), 30u);
  EXPECT_EQ(out["counts"].dump(), R"([{"count":3,"folder":"inbox"},{"count":0,"folder":"snoozed"}])");
  EXPECT_EQ(out["labels"].dump(), R"([{"color":"#aa0000","name":"Work"}])");
  EXPECT_EQ(out["total"], 12u);
  EXPECT_EQ(out["unread"], 3u);
  EXPECT_EQ(out["hasMore"], true);
}

}  // namespace
}  // namespace kw::list
