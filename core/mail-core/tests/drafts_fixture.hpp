// The fixture of the drafts tests: an engine over a real store with a manual clock, signed in to
// the mailbox "mb1" (ann@x.test) of a scripted fake service, with helpers to read the tables.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "changes/changes_internal.hpp"
#include "compose/compose.hpp"
#include "signed_in_test.hpp"
#include "store/store.hpp"
#include "store_queries.hpp"

namespace kw::test {

class DraftsFixture : public test::SignedInTest {
 public:
  void SetUp() override {
    boxes_.add(ann());
    open_signed_in();
  }

  compose::Draft saved(compose::Draft d = {}, bool push = true) {
    if (d.account_id.empty()) d.account_id = "mb1";
    auto s = compose::saveDraft(engine(), std::move(d), push);
    EXPECT_TRUE(s) << s.error().message;
    return s ? *s : compose::Draft{};
  }
  // Gives the stored draft these attachments, as the attach operations record them.
  void record_attachments(const std::string& id, std::vector<compose::DraftAttachment> list) {
    ASSERT_TRUE(compose::update_draft(
        engine(), id,
        [&](compose::Draft& d) -> Result<bool> {
          d.attachments = list;
          return true;
        },
        false));
  }

  void run(const std::string& sql) { test::sql_run(engine(), sql); }
  std::int64_t integer(const std::string& sql) { return test::sql_integer(engine(), sql); }
  std::string text(const std::string& sql) { return test::sql_text(engine(), sql); }
  struct Op {
    std::optional<std::string> message_id;
    std::string kind;
    std::string payload;
    std::int64_t created_at;
    std::int64_t next_at;
  };
  std::vector<Op> ops() {
    std::vector<Op> out;
    auto db = engine().db();
    EXPECT_TRUE(db.each("SELECT message_id, kind, payload, created_at, next_at FROM pending_ops ORDER BY id",
                        [&](const store::Statement& r) {
                          out.push_back({r.optional_text(0).value(), r.text(1).value(), r.text(2).value(),
                                         r.integer(3).value(), r.integer(4).value()});
                        }));
    return out;
  }
  // A message of the service's folder "drafts" in the store.
  void service_draft(const std::string& id) {
    api::MessageRow row{.id = id, .folder = "drafts", .from = "ann@x.test", .subject = "Old"};
    row.received_at = {.seconds = clock_.wall_ms() / 1000};
    ASSERT_TRUE(store::apply_message_rows(engine().store(), "mb1", std::span(&row, 1)));
  }
  std::vector<EngineEvent> drain() { return drain_events(events_); }
  bool woken() { return changes::state(engine()).wake.try_take(); }
};

}  // namespace kw::test
