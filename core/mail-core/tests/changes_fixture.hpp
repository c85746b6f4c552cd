// The fixture of the local changes' tests: one signed-in mailbox on the fake service, its
// messages stored on both sides, the queue read back, and the worker's due rows run by hand on
// the manual clock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "changes/changes.hpp"
#include "changes/changes_internal.hpp"
#include "signed_in_test.hpp"
#include "store/store.hpp"
#include "store_queries.hpp"
#include "test_support.hpp"

namespace kw::changes {

class ChangesTest : public test::SignedInTest {
 public:
  void SetUp() override {
    boxes_.add(ann());
    fresh();
  }

  void fresh() {
    fx_.reset();
    serve_mail();
    open_signed_in();
  }

  // A message on the fake and in the store alike.
  std::string message(std::string id, std::string folder, std::optional<std::string> thread = std::nullopt,
                      bool unread = false, std::int64_t minutes_ago = 10) {
    test::FakeMessage m{.id = std::move(id), .folder = std::move(folder), .from = "cy@y.test", .subject = "Note"};
    m.unread = unread;
    m.thread_id = std::move(thread);
    m.received_at = clock_.wall_ms() - minutes_ago * 60'000;
    const std::string made = mail_->deliver("mb1", m);
    auto row = api::MessageRow::deserialize(mail_->row_json("mb1", *mail_->message("mb1", made)));
    EXPECT_TRUE(row) << row.error();
    EXPECT_TRUE(store::apply_message_rows(engine().store(), "mb1", std::span(&*row, 1)));
    return made;
  }

  struct Op {
    std::int64_t id;
    std::optional<std::string> message_id;
    std::string kind;
    nlohmann::json payload;
    std::string key;
    std::int64_t attempts;
    std::int64_t next_at;
  };
  std::vector<Op> ops() {
    std::vector<Op> out;
    auto db = engine().db();
    EXPECT_TRUE(
        db.each("SELECT id, message_id, kind, payload, idem_key, attempts, next_at FROM pending_ops ORDER BY id",
                [&](const store::Statement& r) {
                  out.push_back({r.integer(0).value(), r.optional_text(1).value(), r.text(2).value(),
                                 nlohmann::json::parse(r.text(3).value(), nullptr, false), r.text(4).value(),
                                 r.integer(5).value(), r.integer(6).value()});
                }));
    return out;
  }
  void run(const std::string& sql) { test::sql_run(engine(), sql); }
  std::int64_t integer(const std::string& sql) { return test::sql_integer(engine(), sql); }
  std::string text(const std::string& sql) { return test::sql_text(engine(), sql); }
  Result<void> flags(std::vector<std::string> ids, FlagChange change) { return set_flags(engine(), ids, change); }

  // Runs every row that is due now, in queue order.
  void run_due() {
    for (int guard = 0; guard < 50; ++guard) {
      const auto head = next_op(engine());
      if (!head || !head->id || head->due_at > time::now_ms()) return;
      note_pass(engine(), *head->id, !run_pending_op(engine(), *head->id));
    }
  }
  // Runs the due rows while the clock moves on by `ms`, a quarter second at a time.
  void run_for(std::int64_t ms) {
    for (std::int64_t gone = 0; gone < ms; gone += 250) {
      clock_.advance(250);
      run_due();
    }
  }
  std::vector<test::FakeRequest> changes_sent() {
    std::vector<test::FakeRequest> out;
    for (auto& r : fake_.requests()) {
      if (r.method != "GET" && r.path.find("/mailbox-auth/") == std::string::npos) out.push_back(r);
    }
    return out;
  }

  std::vector<EngineEvent> drain() { return test::drain_events(events_); }
};

}  // namespace kw::changes
