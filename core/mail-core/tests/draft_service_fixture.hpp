// The fixture of the tests of drafts kept on the service: an engine over a real store with a
// manual clock, signed in to the mailbox "mb1" (ann@x.test) of the fake mailbox service, whose
// drafts routes keep the copies; with helpers to run the draft's queued push and read the tables.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "changes/changes.hpp"
#include "compose/compose.hpp"
#include "draft_sync/draft_sync.hpp"
#include "drafts_fixture.hpp"
#include "engine_fixture.hpp"
#include "fake_mail.hpp"
#include "fake_mailboxes.hpp"
#include "fake_service.hpp"
#include "store/store.hpp"
#include "store_queries.hpp"
#include "test_support.hpp"

namespace kw::test {

class DraftServiceFixture : public DraftsFixture {
 public:
  void SetUp() override {
    DraftsFixture::SetUp();
    serve_mail();
  }
  // The engine goes first: no task of it may reach the fake mailbox once that is gone.
  void TearDown() override {
    fx_.reset();
    mail_.reset();
    DraftsFixture::TearDown();
  }

  compose::Draft stored(const std::string& id) {
    auto d = compose::draft(engine(), id);
    EXPECT_TRUE(d) << d.error().message;
    return d ? *d : compose::Draft{};
  }
  // Runs the draft's queued push as the pending-changes worker does.
  Result<void> run_push(const std::string& draft_id) {
    const auto op = op_of(draft_id);
    EXPECT_TRUE(op) << "no queued push";
    if (!op) return {};
    return changes::run_pending_op(engine(), *op, {});
  }
  std::optional<std::int64_t> op_of(const std::string& draft_id) {
    auto db = engine().db();
    auto id = db.one(
        "SELECT id FROM pending_ops WHERE kind = 'draft_push' AND message_id = ?1",
        [](const store::Statement& r) { return r.integer(0); }, draft_id);
    return id && *id ? std::optional<std::int64_t>(**id) : std::nullopt;
  }
  compose::DraftSyncRow row_of(const std::string& draft_id) {
    auto row = compose::load_sync_row(engine(), draft_id);
    EXPECT_TRUE(row && *row) << "no sync row";
    return row && *row ? **row : compose::DraftSyncRow{};
  }
  // Requests to the service, without the sign-in ones, whose path holds `part`.
  std::vector<FakeRequest> requests(std::string_view part = "") {
    std::vector<FakeRequest> out;
    for (auto& r : fake_.requests()) {
      if (r.path.find("/mailbox-auth/") == std::string::npos && r.path.find(part) != std::string::npos) {
        out.push_back(r);
      }
    }
    return out;
  }
  std::vector<events::Notice> notices() {
    std::vector<events::Notice> out;
    for (auto& e : drain()) {
      if (auto* n = std::get_if<events::Notice>(&e)) out.push_back(*n);
    }
    return out;
  }
  // Stores the service message `id` as the sync brings it.
  void sync_row(const std::string& id) {
    auto row = api::MessageRow::deserialize(mail_->row_json("mb1", *mail_->message("mb1", id)));
    ASSERT_TRUE(row) << row.error();
    ASSERT_TRUE(store::apply_message_rows(engine().store(), "mb1", std::span(&*row, 1)));
  }
};

}  // namespace kw::test
