// The forward task against the fake mailbox: each forwarded part goes into its own entry of the
// draft, named by that entry's state, while the user removes entries around it; the message sent
// afterwards carries exactly the parts the user kept, each with its own bytes.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "compose/compose.hpp"
#include "compose/compose_attach.hpp"
#include "compose/outbox.hpp"
#include "compose/outbox_worker.hpp"
#include "draft_service_fixture.hpp"

namespace kw::compose {
namespace {

using test::FakeMailRoute;

class ForwardTask : public test::DraftServiceFixture {
 protected:
  // A message on the service and in the store with these files (name, bytes), and a forward of it.
  Draft forward(const std::vector<std::pair<std::string, std::string>>& files) {
    test::FakeMessage m{.from = "bo@y.test", .subject = "Plans", .body = "See the files."};
    for (const auto& [name, bytes] : files) {
      m.attachments.push_back({.filename = name, .content_type = "text/plain", .content = bytes});
    }
    source_ = mail_->deliver("mb1", std::move(m));
    sync_row(source_);
    auto d = newDraft(engine(), std::nullopt, "forward", source_);
    EXPECT_TRUE(d) << d.error().message;
    return d ? *d : Draft{};
  }
  // The draft once the task has handled every entry still there (real time).
  Draft handled(const std::string& id) {
    Draft d;
    const bool done = test::eventually([&] {
      d = stored(id);
      return std::none_of(d.attachments.begin(), d.attachments.end(),
                          [](const DraftAttachment& a) { return a.state.starts_with("forward:"); });
    });
    EXPECT_TRUE(done) << "an entry still waits for its part";
    return d;
  }
  // Sends the draft and gives the files of the message the service delivered (name, bytes).
  std::vector<std::pair<std::string, std::string>> delivered(const std::string& draft_id) {
    const std::size_t before = mail_->deliveries("mb1").size();
    Draft addressed = stored(draft_id);
    addressed.to = {"cy@z.test"};
    EXPECT_TRUE(save_page_draft(engine(), addressed));  // as the page saves what the user typed
    auto item = send(engine(), draft_id, 0, std::nullopt);
    EXPECT_TRUE(item) << item.error().message;
    if (!item) return {};
    EXPECT_TRUE(send_outbox_entry(engine(), item->id));
    const auto deliveries = mail_->deliveries("mb1");
    EXPECT_EQ(deliveries.size(), before + 1);
    if (deliveries.size() != before + 1) return {};
    std::vector<std::pair<std::string, std::string>> out;
    const auto message = mail_->message("mb1", deliveries.back().message_id);
    EXPECT_TRUE(message);
    if (!message) return {};
    for (const auto& a : message->attachments) {
      out.emplace_back(a.filename, a.content);
    }
    return out;
  }
  std::string part_path(std::size_t index) {
    return "/v1/mailbox/messages/" + source_ + "/parts/" + mail_->message("mb1", source_)->attachments.at(index).id;
  }

  std::string source_;
};

TEST_F(ForwardTask, TheFirstFileRemovedAtOnceNeverLendsItsBytesToTheOther) {
  struct Case {
    const char* name;
    FakeMailRoute slowed;  // the first file's download or upload, held while the user removes it
  } cases[] = {{"slow downloads", FakeMailRoute::Part}, {"slow uploads", FakeMailRoute::Upload}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = mail_->hold(c.slowed);
    const Draft d = forward({{"first.txt", "FIRST"}, {"second.txt", "SECOND"}});
    ASSERT_TRUE(held->wait_held());
    ASSERT_TRUE(removeAttachment(engine(), d.id, 0));
    held->release();
    const Draft after = handled(d.id);
    ASSERT_EQ(after.attachments.size(), 1u);
    EXPECT_EQ(after.attachments[0].filename, "second.txt");
    EXPECT_EQ(after.attachments[0].state, "ready");
    EXPECT_EQ(delivered(d.id), (std::vector<std::pair<std::string, std::string>>{{"second.txt", "SECOND"}}));
  }
}

TEST_F(ForwardTask, TheMiddleOfThreeRemovedAtAnyMomentLeavesTheOtherTwoWithTheirOwnBytes) {
  struct Case {
    const char* name;
    FakeMailRoute route;
    int skip;                // which request of that route is held: the moment of the removal
    bool middle_downloaded;  // whether the middle part was fetched at all
  } cases[] = {
      {"before its download (the first file's download held)", FakeMailRoute::Part, 0, false},
      {"during its download", FakeMailRoute::Part, 1, true},
      {"during its upload", FakeMailRoute::Upload, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = mail_->hold(c.route, c.skip);
    const Draft d = forward({{"a.txt", "AAA"}, {"b.txt", "BBB"}, {"c.txt", "CCC"}});
    ASSERT_TRUE(held->wait_held());
    auto removed = removeAttachment(engine(), d.id, 1);
    ASSERT_TRUE(removed);
    ASSERT_EQ(removed->attachments.size(), 2u);
    held->release();
    const Draft after = handled(d.id);
    ASSERT_EQ(after.attachments.size(), 2u);
    for (const auto& a : after.attachments) EXPECT_EQ(a.state, "ready") << a.filename;
    EXPECT_EQ(after.attachments[0].filename, "a.txt");
    EXPECT_EQ(after.attachments[1].filename, "c.txt");
    EXPECT_EQ(requests(part_path(1)).size(), c.middle_downloaded ? 1u : 0u);
    EXPECT_EQ(delivered(d.id), (std::vector<std::pair<std::string, std::string>>{{"a.txt", "AAA"}, {"c.txt", "CCC"}}));
  }
}

}  // namespace
}  // namespace kw::compose
