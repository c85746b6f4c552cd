// The fixture of the reading tests: a signed-in engine over a fake mailbox, a manual clock and a
// fixed local time zone (UTC+1 all year, so a local day differs from the UTC day).
#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "kw_base/json.hpp"
#include "kw_base/time.hpp"
#include "reading/reading.hpp"
#include "signed_in_test.hpp"
#include "store/store.hpp"
#include "store_queries.hpp"
#include "test_support.hpp"

namespace kw::reading {

inline const std::filesystem::path DETAIL_FIXTURES = KW_DETAIL_FIXTURES;

class ReadingTest : public test::SignedInTest {
 public:
  void SetUp() override {
    setenv("TZ", "KWT-1", 1);
    tzset();
    boxes_.add(ann());
    serve_mail();
    open_signed_in();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }

  // A fixture answer as JSON.
  static nlohmann::json fixture(const std::string& name) {
    auto value = json::parse(test::read_file(DETAIL_FIXTURES / (name + ".json")), json::Repeats::Noted);
    EXPECT_TRUE(value) << name;
    return value ? *value : nlohmann::json();
  }

  // Puts a message on the fake and its row (as the sync brings it) into the store.
  std::string put(const nlohmann::json& detail, const std::string& mailbox = "mb1",
                  const std::map<std::string, std::string>& contents = {}) {
    const std::string id = mail_->deliver_detail(mailbox, detail, contents);
    sync_row(id, mailbox);
    return id;
  }
  std::string put(test::FakeMessage message, const std::string& mailbox = "mb1") {
    const std::string id = mail_->deliver(mailbox, std::move(message));
    sync_row(id, mailbox);
    return id;
  }
  void sync_row(const std::string& id, const std::string& mailbox = "mb1") {
    auto row = api::MessageRow::deserialize(mail_->row_json(mailbox, *mail_->message(mailbox, id)));
    ASSERT_TRUE(row) << row.error();
    ASSERT_TRUE(store::apply_message_rows(engine().store(), mailbox, std::span(&*row, 1)));
  }

  // Requests of the fake, without the sign-in ones.
  std::vector<test::FakeRequest> requests(std::string_view path_part = "") {
    std::vector<test::FakeRequest> out;
    for (auto& r : fake_.requests()) {
      if (r.path.find("/mailbox-auth/") == std::string::npos && r.path.find(path_part) != std::string::npos) {
        out.push_back(r);
      }
    }
    return out;
  }

  void run(const std::string& sql) { test::sql_run(engine(), sql); }
  std::int64_t integer(const std::string& sql) { return test::sql_integer(engine(), sql); }
  std::string text(const std::string& sql) { return test::sql_text(engine(), sql); }

  std::vector<EngineEvent> drain() { return test::drain_events(events_); }
};

}  // namespace kw::reading
