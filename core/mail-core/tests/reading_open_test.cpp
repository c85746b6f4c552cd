// Opening a message: freshness of the stored copy, bursts and threads, image rules, embedded parts,
// the reply address, the allow lists and the view as the front end receives it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "captured_log.hpp"
#include "html/html.hpp"
#include "mail_core/rpc.hpp"
#include "reading_fixture.hpp"

namespace kw::reading {
namespace {

namespace fake = test::fake;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// 24 * 60 * 60 * 1000. The 64-bit type matters, since 400 of these days are 34,560,000,000 ms,
// more than 32 bits hold.
constexpr std::int64_t DAY_MS = 86'400'000;

// Sender checks that confirm the sender.
json passed_checks() { return {{"spf", "pass"}, {"dkim", "pass"}, {"dmarc", "pass"}, {"summary", "passed"}}; }

// Opens through the RPC layer, for tests that check the JSON keys and not the C++ view. A failure
// is recorded with its code and message, and null is returned so that the caller goes on.
json open_json(Engine& engine, const std::string& id, bool embed = false) {
  auto answer = rpc::call(engine, "openMessage", {{"id", id}, {"embedParts", embed}});
  EXPECT_TRUE(answer) << (answer ? "" : answer.error().code + ": " + answer.error().message);
  return answer ? *answer : json();
}

// Keeps the order of the view, because the order of the items is part of what the tests check.
std::vector<std::string> item_ids(const MessageView& view) {
  std::vector<std::string> ids;
  for (const auto& item : view.items) ids.push_back(item.id);
  return ids;
}

// Other kinds of event are passed over, so a test can count change notices without knowing what
// else was sent.
std::size_t messages_changed(const std::vector<EngineEvent>& events) {
  std::size_t n = 0;
  for (const auto& e : events) n += std::holds_alternative<events::MessagesChanged>(e) ? 1 : 0;
  return n;
}

// ---- The stored copy and the service

TEST_F(ReadingTest, AFreshCopyIsServedAndAStaleOneFetchedAgain) {
  // put() stores only the list row, as a sync would; the detail is fetched by the first opening.
  // The path part with its closing slash picks out requests below a message and not the message
  // list.
  const std::string id = put(fixture("pdf_link_check"));
  ASSERT_TRUE(open_message(engine(), id, false));  // nothing stored: fetched and stored
  ASSERT_EQ(requests("/mailbox/messages/").size(), 1u);

  // The copy is fresh while its age is below DETAIL_FRESH_MS. The fixture's clock moves only when
  // told, so both sides of the limit can be hit exactly.
  clock_.advance(DETAIL_FRESH_MS - 1);
  ASSERT_TRUE(open_message(engine(), id, false));
  EXPECT_EQ(requests("/mailbox/messages/").size(), 1u) << "299999 ms old: served from the device";

  clock_.advance(1);
  ASSERT_TRUE(open_message(engine(), id, false));
  EXPECT_EQ(requests("/mailbox/messages/").size(), 2u) << "300000 ms old: fetched again";
}

TEST_F(ReadingTest, ACopyInTheTrashIsServedWhateverItsAge) {
  json detail = fixture("csv");
  // The folder alone makes the difference here: the same fixture in the inbox would be stale after
  // a year and be fetched again.
  detail["folder"] = "trash";
  const std::string id = put(detail);
  ASSERT_TRUE(open_message(engine(), id, false));
  fake_.clear_log();
  clock_.advance(365 * DAY_MS);
  // Created just before the second opening, so the captured lines belong to that call and not to
  // the first one, which did go to the service.
  test::CapturedLog log;
  auto view = open_message(engine(), id, false);
  ASSERT_TRUE(view);
  EXPECT_TRUE(requests("/mailbox/messages/").empty());
  EXPECT_TRUE(log.contains("opening message")) << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(log.contains("from_device=true")) << ::testing::PrintToString(log.lines());
}

TEST_F(ReadingTest, OfflineAStaleCopyOfAnyAgeServesAndWithoutOneTheNetworkErrorComesBack) {
  // Both messages have a row in the store, but only the first one is opened and so has a stored
  // detail.
  const std::string stored = put(fixture("csv"));
  const std::string never = put(fixture("dmarc_fail"));
  ASSERT_TRUE(open_message(engine(), stored, false));
  // Makes the copy stale before the service stops. The opening therefore cannot count it as fresh,
  // and has to fall back on it once the service is out of reach.
  clock_.advance(400 * DAY_MS);
  fake_.stop();

  auto view = open_message(engine(), stored, false);
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->items.at(0).text, "The weekly export is attached.");

  // The row alone is not enough to show a message, so with no stored detail the network error
  // reaches the caller.
  auto none = open_message(engine(), never, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "network");
}

TEST_F(ReadingTest, AMessageTheServiceNoLongerHasIsDeletedHereToo) {
  const std::string id = put(fixture("pdf_link_check"));
  ASSERT_TRUE(open_message(engine(), id, false));  // body, parts and full-text row stored
  ASSERT_EQ(integer("SELECT count(*) FROM parts WHERE message_id = 'msg-pdf-links'"), 2);
  // At exactly DETAIL_FRESH_MS the copy is stale, so the next opening asks the service and learns
  // that the message is gone. A younger copy would have been served without asking.
  clock_.advance(DETAIL_FRESH_MS);
  ASSERT_TRUE(mail_->remove("mb1", id));
  // Removes the events of the first opening, so that the single event expected below is the one
  // for the deletion.
  drain();

  auto gone = open_message(engine(), id, false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "not_found");
  EXPECT_EQ(gone.error().message, "That message was not found.");  // the service's own
  // Each entry is a table with its key column, put into the query as it stands. The full-text row
  // is checked too, as a leftover there would let a search find a message that cannot be opened.
  for (const char* table :
       {"messages WHERE id", "bodies WHERE message_id", "parts WHERE message_id", "messages_fts WHERE message_id"}) {
    EXPECT_EQ(integer(fmt::format("SELECT count(*) FROM {} = 'msg-pdf-links'", table)), 0) << table;
  }
  const auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<events::MessagesChanged>(events[0]).account_id, std::optional<std::string>("mb1"));

  // The row is gone by now, so the second opening ends on the device with a message of its own
  // wording, where the first one passed on the service's.
  auto again = open_message(engine(), id, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "This message is no longer on this device.");
}

// A service that answers one message's request with another message's detail is refused: the
// other message's stored copy stays as it was and nothing is stored for the one opened.
TEST_F(ReadingTest, ADetailNamingAnotherMessageIsRefusedAndStoresNothing) {
  const std::string asked = put({.from = "bo@y.test", .subject = "Asked", .body = "asked body"});
  const std::string other = put({.from = "cy@y.test", .subject = "Other", .body = "other body"});
  ASSERT_TRUE(open_message(engine(), other, false));
  const std::string other_copy = text(fmt::format("SELECT detail_json FROM bodies WHERE message_id = '{}'", other));
  // Changes the other message at the service after its copy was stored. If the wrong detail were
  // stored under its own id, the copy would differ from other_copy and the comparison below would
  // show it.
  ASSERT_TRUE(mail_->update("mb1", other, [](test::FakeMessage& m) { m.body = "changed at the service"; }));
  // The fake now answers the request for the asked message with a well-formed detail whose id is
  // the other message's, so only a comparison of the ids can tell that it is wrong.
  fake_.on("GET", fmt::format("/v1/mailbox/messages/{}", asked), fake::json(mail_->detail_json("mb1", other)));
  drain();

  auto opened = open_message(engine(), asked, false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, "unexpected_response");
  EXPECT_THAT(opened.error().message, ::testing::HasSubstr("the detail of another message"));
  // Three things must hold after the refusal: the other copy is unchanged to the letter, the asked
  // message has no body row, and its list row still carries its own subject.
  EXPECT_EQ(text(fmt::format("SELECT detail_json FROM bodies WHERE message_id = '{}'", other)), other_copy);
  EXPECT_EQ(integer(fmt::format("SELECT count(*) FROM bodies WHERE message_id = '{}'", asked)), 0);
  EXPECT_EQ(text(fmt::format("SELECT subject FROM messages WHERE id = '{}'", asked)), "Asked");
  EXPECT_TRUE(drain().empty());
}

// A message of many attachments opens with each one matched to its own verdict by its id, from
// the service and again from the device.
TEST_F(ReadingTest, ManyAttachmentsEachGetTheirOwnVerdict) {
  constexpr int COUNT = 3'000;
  json detail = fixture("csv");
  json attachments = json::array();
  // The file names count down while the ids count up: p-0 is f03000.pdf and p-2999 is f00001.pdf.
  // Padding to five digits makes the order of the names that of the numbers. As the view sorts by
  // name, a verdict matched by position would land on the wrong attachment.
  for (int i = 0; i < COUNT; ++i) {
    json links =
        i % 2 == 1
            ? json::array({{{"href", fmt::format("https://h{}.example/", i)}, {"host", fmt::format("h{}.example", i)}}})
            : json::array();
    // Only odd ones carry a link, and its host contains their own number, so a verdict given to
    // the wrong attachment shows at once.
    attachments.push_back({{"id", fmt::format("p-{}", i)},
                           {"filename", fmt::format("f{:05}.pdf", COUNT - i)},
                           {"contentType", "application/pdf"},
                           {"sizeBytes", i},
                           {"safety",
                            {{"kind", "pdf"},
                             {"examined", true},
                             {"pages", 1},
                             {"pagesRead", 1},
                             {"linkCount", links.size()},
                             {"links", links}}}});
  }
  detail["attachments"] = attachments;
  const std::string id = put(detail);

  // The clock does not move between the two rounds, so the second one is served from the stored
  // copy; the count of one request at the end confirms it.
  for (const char* from : {"the service", "the device"}) {
    SCOPED_TRACE(from);
    auto view = open_message(engine(), id, false);
    ASSERT_TRUE(view) << view.error().message;
    const auto& shown = view->items.at(0).attachments;
    ASSERT_EQ(shown.size(), static_cast<std::size_t>(COUNT));
    for (std::size_t k = 0; k < shown.size(); ++k) {
      // Turns the position in the view back into the id: k = 0 is p-2999, and k = 2999 is p-0.
      const int i = COUNT - 1 - static_cast<int>(k);  // by file name: the last id first
      EXPECT_EQ(shown[k].id, fmt::format("p-{}", i));
      // An examined file without links gets no safety entry at all, so its absence is the expected
      // result for even numbers.
      if (i % 2 == 1) {
        ASSERT_TRUE(shown[k].safety) << i;
        EXPECT_EQ(shown[k].safety->state, "links") << i;
        EXPECT_EQ(shown[k].safety->hosts, std::vector<std::string>{fmt::format("h{}.example", i)}) << i;
      } else {
        EXPECT_FALSE(shown[k].safety) << i;
      }
    }
  }
  EXPECT_EQ(requests("/mailbox/messages/").size(), 1u);
}

TEST_F(ReadingTest, AStoredCopyThatDoesNotReadIsFetchedAgain) {
  const std::string id = put(fixture("csv"));
  ASSERT_TRUE(open_message(engine(), id, false));
  // Writes a cut-off JSON text over the stored detail. The copy is still fresh by its age, so only
  // the failed parse can lead to the new request.
  run("UPDATE bodies SET detail_json = '{\"id\":' WHERE message_id = 'msg-csv'");
  fake_.clear_log();
  test::CapturedLog log;
  auto view = open_message(engine(), id, false);
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(requests("/mailbox/messages/").size(), 1u);
  EXPECT_TRUE(log.contains("stored detail unreadable"));
  // Reading the stored detail again shows that the fetched one replaced the broken text, so the
  // next opening does not have to go to the service.
  EXPECT_TRUE(load_stored_detail(engine(), id).value().has_value()) << "stored again, readable";
}

// ---- Bursts and threads

struct Entry {
  // The defaults describe a received message in the inbox, so a case spells out only what departs
  // from that.
  std::string id;
  std::string from;
  std::string occurred_at;
  std::string direction = "inbound";
  std::string folder = "inbox";
  std::optional<std::string> status;
};

// Builds an entry as it stands in the thread of a detail. All entries start unread, which lets the
// test see which ones the opening marked.
json entry_json(const Entry& e) {
  json out = {{"id", e.id},
              {"direction", e.direction},
              {"from", e.from},
              {"fromName", "Sam"},
              {"to", "ann@x.test"},
              {"subject", "Plan"},
              {"bodyText", "Body " + e.id},
              {"occurredAt", e.occurred_at},
              {"folder", e.folder},
              {"unread", true}};
  // Left out when not set, so that entries without a status have no such key at all.
  if (e.status) out["status"] = *e.status;
  return out;
}

// Two ways of showing a thread are told apart. Messages received from one sender form a burst:
// those of the opened one's local day and folder are shown newest first, and all of them are
// marked read. An outbound entry rules the burst out, so the whole thread is shown oldest first
// and only the opened message is marked.
TEST_F(ReadingTest, BurstsAndThreadsDecideTheItemsAndTheReadMarks) {
  // Local time is UTC+1: 23:30Z on the 6th is already the 7th, 22:30Z is still the 6th.
  struct Case {
    const char* name;
    std::vector<Entry> entries;  // the last one is opened; none: a detail without a thread
    // In the order of the view, which is newest first for a burst and oldest first for a whole
    // thread.
    std::vector<std::string> items;
    // Looked up by id only, so the order within this list does not matter.
    std::vector<std::string> read;  // of the entries, the ones marked read
    bool bounced = false;
    std::size_t changed_events = 1;
  } cases[] = {
      {"three of one local day, one sender in two cases",
       {{"a1", "Sam@Team.example", "2025-03-06T23:30:00Z"},
        {"a2", "sam@team.example", "2025-03-07T08:00:00Z"},
        {"a3", "sam@team.example", "2025-03-07T10:05:00Z"}},
       {"a3", "a2", "a1"},
       {"a1", "a2", "a3"}},
      {"one of the day before is left out",
       {{"b1", "sam@team.example", "2025-03-06T22:30:00Z"},
        {"b2", "sam@team.example", "2025-03-07T08:00:00Z"},
        {"b3", "sam@team.example", "2025-03-07T10:05:00Z"}},
       {"b3", "b2"},
       {"b2", "b3"}},
      {"another folder is left out",
       {{"f1", "sam@team.example", "2025-03-07T07:00:00Z", "inbound", "archive"},
        {"f2", "sam@team.example", "2025-03-07T08:00:00Z"},
        {"f3", "sam@team.example", "2025-03-07T10:05:00Z"}},
       {"f3", "f2"},
       {"f2", "f3"}},
      {"an outbound entry: the whole thread oldest first, only the opened one read",
       {{"c1", "sam@team.example", "2025-03-07T08:00:00Z"},
        {"c2", "ann@x.test", "2025-03-07T09:00:00Z", "outbound", "sent", "bounced"},
        {"c3", "sam@team.example", "2025-03-07T10:05:00Z"}},
       {"c1", "c2", "c3"},
       {"c3"},
       true},
      {"one entry", {{"d1", "sam@team.example", "2025-03-07T10:05:00Z"}}, {"d1"}, {"d1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built from the opened entry's id, for example "th-a3", so the cases share one store without
    // their threads running together.
    const std::string thread = std::string("th-") + c.entries.back().id;
    json messages = json::array();
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      const Entry& e = c.entries[i];
      messages.push_back(entry_json(e));
      // The opened entry is part of the thread but is not delivered here; it comes from the full
      // detail further down, and would otherwise be put twice.
      if (i + 1 == c.entries.size()) break;
      auto at = time::parse_rfc3339_ms(e.occurred_at);
      put(test::FakeMessage{.id = e.id,
                            .folder = e.folder,
                            .from = e.from,
                            .to = "ann@x.test",
                            .subject = "Plan",
                            .body = "Body " + e.id,
                            .received_at = *at,
                            .thread_id = thread,
                            .status = e.status});
    }
    const Entry& opened = c.entries.back();
    // Differs on purpose from the thread entry of the same message: the subject has "Re: " and
    // receivedAt has half a second more, so the checks can tell which of the two a value was taken
    // from.
    json detail = {
        {"id", opened.id},
        {"folder", "inbox"},
        {"from", opened.from},
        {"to", "ann@x.test"},
        {"subject", "Re: Plan"},
        {"unread", true},
        {"starred", false},
        {"receivedAt", "2025-03-07T10:05:00.5Z"},
        {"threadId", thread},
        {"bodyText", "Opened"},
        {"thread", {{"id", thread}, {"subject", "Plan"}, {"messageCount", messages.size()}, {"messages", messages}}}};
    put(detail);
    // The events so far come from putting the messages; the count below must cover the opening
    // alone.
    drain();

    auto view = open_message(engine(), opened.id, false);
    ASSERT_TRUE(view) << view.error().message;
    EXPECT_EQ(item_ids(*view), c.items);
    for (const auto& e : c.entries) {
      const bool read = std::find(c.read.begin(), c.read.end(), e.id) != c.read.end();
      // Entries that the view leaves out must stay unread: b1 falls on the local day before, as
      // 22:30Z is 23:30 there, and f1 lies in another folder.
      EXPECT_EQ(integer(fmt::format("SELECT unread FROM messages WHERE id = '{}'", e.id)), read ? 0 : 1) << e.id;
    }
    EXPECT_FALSE(view->row.unread);
    EXPECT_EQ(view->bounced, c.bounced);
    // With two or more entries the thread's subject is shown, with a single one the message's own.
    EXPECT_EQ(view->subject, c.entries.size() >= 2 ? "Plan" : "Re: Plan");
    EXPECT_EQ(messages_changed(drain()), c.changed_events) << "one set_flags call";
    if (c.items.size() == 1) {
      // This is 2025-03-07T10:05:00.5Z in milliseconds; the thread entry's occurredAt would end in
      // 900000 and not in 900500.
      EXPECT_EQ(view->items[0].occurred_at, 1741341900500) << "the detail's receivedAt";
    }
  }
}

TEST(BurstGroup, TheRulesOfOneRun) {
  // Builds a received thread message with only the fields that the grouping looks at; passing
  // nullopt makes an entry without a folder.
  auto entry = [](std::string id, std::string from, std::string at, std::optional<std::string> folder = "inbox") {
    api::ThreadMessage m{.id = std::move(id), .direction = "inbound", .from = std::move(from)};
    m.occurred_at = *time::parse_rfc3339(at);
    m.folder = std::move(folder);
    return m;
  };
  // This is a plain TEST and gets no zone from the reading fixture, so it sets its own. tzset()
  // makes the C library take up the changed variable, and both steps are undone at the end.
  setenv("TZ", "KWT-1", 1);
  tzset();
  // Both entries have the same time, so a sort has nothing to order them by. x2 must stay ahead of
  // x1 as in the input, even though x1 is the one opened.
  const std::vector<api::ThreadMessage> same_instant = {entry("x2", "a@x", "2025-03-07T08:00:00Z"),
                                                        entry("x1", "a@x", "2025-03-07T08:00:00Z")};
  EXPECT_EQ(burst_group(same_instant, "x1"), (std::vector<std::string>{"x2", "x1"})) << "stable for equal instants";
  // An id that is not in the thread gives no group, and neither does a thread of a single entry.
  EXPECT_EQ(burst_group(same_instant, "nope"), std::nullopt);
  EXPECT_EQ(burst_group({same_instant.data(), 1}, "x2"), std::nullopt);
  // The second address merely begins with the first, so the whole address has to be compared. A
  // second sender means no group at all, whereas an entry in another folder is only left out of
  // the group.
  const std::vector<api::ThreadMessage> two_senders = {entry("y1", "a@x", "2025-03-07T08:00:00Z"),
                                                       entry("y2", "a@xx", "2025-03-07T09:00:00Z")};
  EXPECT_EQ(burst_group(two_senders, "y2"), std::nullopt);
  // Without a folder of its own the opened entry compares none; with one, entries without are out.
  const std::vector<api::ThreadMessage> folders = {entry("z1", "a@x", "2025-03-07T08:00:00Z", std::nullopt),
                                                   entry("z2", "a@x", "2025-03-07T09:00:00Z", "archive"),
                                                   entry("z3", "a@x", "2025-03-07T10:00:00Z", std::nullopt)};
  EXPECT_EQ(burst_group(folders, "z3"), (std::vector<std::string>{"z1", "z2", "z3"}));
  // Seen from z2 the folder is known, so the two entries without one drop out. What is left is a
  // group of one, which is not the same answer as no group.
  EXPECT_EQ(burst_group(folders, "z2"), (std::vector<std::string>{"z2"}));
  unsetenv("TZ");
  tzset();
}

TEST(SplitAddressList, PiecesTrimmedAndEmptyOnesDropped) {
  // The commas give four pieces: " a@x ", a single space, the tab with "B <b@y>", and an empty
  // last one. Trimming leaves two with content, and a display name stays with its address.
  EXPECT_THAT(split_address_list(" a@x , ,\tB <b@y>,"), ElementsAre("a@x", "B <b@y>"));
  EXPECT_TRUE(split_address_list(std::nullopt).empty());
  EXPECT_TRUE(split_address_list("").empty());
}

TEST_F(ReadingTest, AnOutgoingMessageIsNotMarkedReadAndCarriesNoWarnings) {
  json detail = fixture("archive_program");
  // The fixture describes a received message with a suspicious attachment. Moving it to the sent
  // folder makes it outgoing, and the added warning record gives the view something it has to
  // leave out.
  detail["id"] = "msg-sent";
  detail["folder"] = "sent";
  detail["safety"] = {{"level", "warning"}, {"findings", json::array()}, {"total", 0}};
  put(detail);
  const json view = open_json(engine(), "msg-sent");
  ASSERT_EQ(view["items"].size(), 1u);
  const json& item = view["items"][0];
  // The keys are absent and not null, for the message as well as for its attachment.
  EXPECT_TRUE(item["outgoing"]);
  EXPECT_FALSE(item.contains("safety"));
  ASSERT_EQ(item["attachments"].size(), 1u);
  EXPECT_FALSE(item["attachments"][0].contains("file"));
  EXPECT_FALSE(item["attachments"][0].contains("safety"));
  EXPECT_TRUE(view["row"]["unread"]);
  // Opening a received message marks it read and queues that change for the service; here the row
  // stays unread and nothing may be queued.
  EXPECT_EQ(integer("SELECT count(*) FROM pending_ops"), 0);
}

// ---- Remote images

TEST_F(ReadingTest, ImageRulesBySettingMessageAndSender) {
  const std::string img = R"(<p><img src="https://img.example/a.png"></p>)";
  // The detail is unread = false from the start, so opening it changes no flag and the image rules
  // are all that is at work.
  auto message = [&](std::string id, std::string from, bool dmarc_fail) {
    json detail = {{"id", id},        {"folder", "inbox"}, {"from", from},    {"to", "ann@x.test"},
                   {"unread", false}, {"starred", false},  {"bodyHtml", img}, {"receivedAt", "2025-03-07T10:00:00Z"}};
    detail["authentication"] = dmarc_fail ? json{{"dmarc", "fail"}, {"summary", "failed"}} : passed_checks();
    put(detail);
    return id;
  };
  // The first three share one address in different spellings, and only forged fails its sender
  // check. The last has another address at the same domain, to show that an allowance covers an
  // address and not a domain.
  const std::string plain = message("i-plain", "news@shop.example", false);
  const std::string capital = message("i-capital", "News@Shop.Example", false);
  const std::string forged = message("i-forged", "NEWS@shop.example", true);
  const std::string other = message("i-other", "other@shop.example", false);
  // Opens the message and checks that flag and HTML agree: a blocked image keeps its address in
  // data-kw-src, an allowed one has no such attribute. The image is counted in blocked_images in
  // both cases, so the count does not tell whether it is shown.
  auto allowed = [&](const std::string& id) {
    auto view = open_message(engine(), id, false);
    EXPECT_TRUE(view) << view.error().message;
    if (!view) return false;
    const MessageViewItem& item = view->items.at(0);
    EXPECT_EQ(item.blocked_images, 1u) << id;
    EXPECT_EQ(item.html->find("data-kw-src") == std::string::npos, item.images_allowed) << *item.html;
    return item.images_allowed;
  };

  {
    // The block gives the database handle back before the next opening, which needs the database
    // itself.
    auto db = engine().db();
    ASSERT_TRUE(store::set_setting(db, "remote_images", "Always"));
  }
  EXPECT_FALSE(allowed(plain)) << "\"Always\" is not \"always\"";

  ASSERT_TRUE(allow_images(engine(), plain, true));  // stores news@shop.example
  EXPECT_TRUE(allowed(plain));
  // This is the check that proves the sender rule: allowing plain also stored plain's own id, so
  // that message would be shown even if the sender were ignored.
  EXPECT_TRUE(allowed(capital)) << "the sender compared in lower case";
  EXPECT_FALSE(allowed(forged)) << "a failed sender check keeps the sender rule off";
  EXPECT_FALSE(allowed(other));

  // Passing false stores the message id alone. An allowance for the message itself holds despite
  // the failed check, as the user chose this one message.
  ASSERT_TRUE(allow_images(engine(), forged, false));
  EXPECT_TRUE(allowed(forged)) << "the message itself allowed";

  {
    auto db = engine().db();
    ASSERT_TRUE(store::set_setting(db, "remote_images", "always"));
  }
  // This message has neither a message nor a sender allowance, so only the setting can let its
  // image through.
  EXPECT_TRUE(allowed(other));
}

// A sender allowance applies only where the item's own stored detail shows checks that passed: a
// tracker image from the allowed address stays off without checks, with checks that merely did not
// fail (a forged From on a domain that enforces nothing), and on a thread entry with no stored
// detail of its own.
TEST_F(ReadingTest, ASenderAllowanceNeedsTheItemsOwnPassedChecks) {
  const std::string img = R"(<img src="https://track.example/pixel.gif">)";
  // Written straight into the table, because allow_images would store a message id as well and
  // that would hide what the sender rule does.
  run("INSERT INTO allowed_senders (sender) VALUES ('news@shop.example')");
  auto message = [&](const std::string& id, const std::optional<json>& checks) {
    json detail = {{"id", id},         {"folder", "inbox"}, {"from", "news@shop.example"},         {"unread", false},
                   {"starred", false}, {"bodyHtml", img},   {"receivedAt", "2025-03-07T10:00:00Z"}};
    // Without a value the detail has no authentication key at all, which is a different case from
    // checks that gave no result.
    if (checks) detail["authentication"] = *checks;
    put(detail);
    return id;
  };
  const json forged = {{"spf", "softfail"}, {"dkim", "none"}, {"dmarc", "none"}, {"summary", "unverified"}};
  // Only the first case is allowed. In the last one SPF and DKIM both passed, but there is no
  // DMARC result and the summary says "partial", which does not count as passed.
  const struct {
    std::string id;
    std::optional<json> checks;
    bool allowed;
  } cases[] = {
      {"s-passed", passed_checks(), true},
      {"s-no-record", std::nullopt, false},  // (a)
      {"s-forged", forged, false},           // (b)
      {"s-passed-not-said", json{{"spf", "pass"}, {"dkim", "pass"}, {"summary", "partial"}}, false},
  };
  for (const auto& c : cases) {
    message(c.id, c.checks);
    auto view = open_message(engine(), c.id, false);
    ASSERT_TRUE(view) << view.error().message;
    const MessageViewItem& item = view->items.at(0);
    EXPECT_EQ(item.images_allowed, c.allowed) << c.id;
    EXPECT_EQ(item.html->find("data-kw-src") == std::string::npos, c.allowed) << *item.html;
  }

  // (c) A burst of two: the opened message passed its checks, the other entry has no stored detail.
  json thread_detail = {{"id", "s-t2"},
                        {"folder", "inbox"},
                        {"from", "news@shop.example"},
                        {"unread", false},
                        {"starred", false},
                        {"receivedAt", "2025-03-07T10:00:00Z"},
                        {"threadId", "th-s"},
                        {"authentication", passed_checks()},
                        {"thread",
                         {{"id", "th-s"},
                          {"subject", "S"},
                          {"messageCount", 2},
                          {"messages",
                           {{{"id", "s-t1"},
                             {"direction", "inbound"},
                             {"from", "news@shop.example"},
                             {"folder", "inbox"},
                             {"bodyHtml", img},
                             {"occurredAt", "2025-03-07T09:00:00Z"}},
                            {{"id", "s-t2"},
                             {"direction", "inbound"},
                             {"from", "news@shop.example"},
                             {"folder", "inbox"},
                             {"bodyHtml", img},
                             {"occurredAt", "2025-03-07T10:00:00Z"}}}}}}};
  // Only s-t2 is delivered. The entry s-t1 exists just inside its thread, with the same sender and
  // image but without checks of its own.
  put(thread_detail);
  auto view = open_message(engine(), "s-t2", false);
  ASSERT_TRUE(view) << view.error().message;
  // One sender, one local day and one folder make this a burst, so the newest comes first and
  // index 1 is the entry without a stored detail.
  ASSERT_EQ(item_ids(*view), (std::vector<std::string>{"s-t2", "s-t1"}));
  EXPECT_TRUE(view->items[0].images_allowed) << "the opened message's own checks passed";
  EXPECT_FALSE(view->items[1].images_allowed) << "no stored detail of its own";
}

TEST_F(ReadingTest, AnAllowedMessageAllowsOnlyItsOwnItem) {
  const std::string img = R"(<img src="https://img.example/a.png">)";
  // Puts only the row of t-1 in the store; it is never opened here, so no detail of its own is
  // stored.
  put(test::FakeMessage{
      .id = "t-1", .from = "a@y.example", .subject = "S", .received_at = 1741330800000, .thread_id = "th-img"});
  json detail = {{"id", "t-2"},
                 {"folder", "inbox"},
                 {"from", "b@y.example"},
                 {"unread", false},
                 {"starred", false},
                 {"receivedAt", "2025-03-07T10:00:00Z"},
                 {"threadId", "th-img"},
                 {"thread",
                  {{"id", "th-img"},
                   {"subject", "S"},
                   {"messageCount", 2},
                   {"messages",
                    {{{"id", "t-1"},
                      {"direction", "inbound"},
                      {"from", "a@y.example"},
                      {"bodyHtml", img},
                      {"occurredAt", "2025-03-07T07:00:00Z"}},
                     {{"id", "t-2"},
                      {"direction", "inbound"},
                      {"from", "b@y.example"},
                      {"bodyHtml", img},
                      {"occurredAt", "2025-03-07T10:00:00Z"}}}}}}};
  put(detail);
  // Passing false keeps both senders off the allow list, so the difference between the two items
  // rests on the message id alone.
  ASSERT_TRUE(allow_images(engine(), "t-2", false));
  auto view = open_message(engine(), "t-2", false);
  ASSERT_TRUE(view) << view.error().message;
  // Two senders rule out a burst, so the thread is shown oldest first and the allowed message is
  // at index 1.
  ASSERT_EQ(item_ids(*view), (std::vector<std::string>{"t-1", "t-2"}));
  EXPECT_FALSE(view->items[0].images_allowed);
  EXPECT_TRUE(view->items[1].images_allowed);
  EXPECT_EQ(view->items[0].auth, std::nullopt) << "no own detail stored for t-1";
}

// ---- Embedded parts

TEST_F(ReadingTest, OnlyTheFirstImageOfARasterPartWithinTheTotalBecomesADataUrl) {
  const std::string mid = "0a0a0a0a-0000-4000-8000-000000000001";
  // Pads the number to two digits, so that the last group of the id has the twelve digits a UUID
  // needs.
  const auto part_id = [](int n) { return fmt::format("0b0b0b0b-0000-4000-8000-0000000000{:02}", n); };
  const std::string png = part_id(1), missing = part_id(2), odd = part_id(3), svg = part_id(4), big1 = part_id(5),
                    big2 = part_id(6), small = part_id(7);
  const auto img = [&](const std::string& part) {
    return fmt::format(R"(<img src="/messages/{}/parts/{}">)", mid, part);
  };
  // The png part occurs four times: as an image with a full address, as an image with a relative
  // one, as a link target and as plain text. Only the first may become a data URL. The other parts
  // occur once, as images.
  const std::string html =
      fmt::format(R"(<p><img src="https://api.example/v1/mailbox/messages/{0}/parts/{1}"></p>)"
                  R"(<p>{2}<a href="/mailbox/messages/{0}/parts/{1}">open</a> /messages/{0}/parts/{1}</p>)",
                  mid, png, img(png)) +
      img(missing) + img(odd) + img(svg) + img(big1) + img(big2) + img(small);
  const auto attachment = [](const std::string& id, const std::string& type, std::size_t size) {
    return json{{"id", id}, {"filename", id}, {"contentType", type}, {"sizeBytes", size}};
  };
  // 13 MiB: one such part fits into EMBED_TOTAL_BYTES, but a second one no longer does.
  const std::size_t BIG = 13u << 20;  // two of them pass the total
  // The part called missing is neither listed here nor given any content, so fetching it fails.
  // The part called odd has a content type with a quotation mark, which would end the src
  // attribute if it were copied into the HTML.
  json detail = {{"id", mid},
                 {"folder", "inbox"},
                 {"from", "a@y.example"},
                 {"unread", false},
                 {"starred", false},
                 {"receivedAt", "2025-03-07T10:00:00Z"},
                 {"bodyHtml", html},
                 {"attachments",
                  {attachment(png, "Image/PNG; name=a", 4), attachment(odd, "image/png\" onerror=\"x", 1),
                   attachment(svg, "image/svg+xml", 6), attachment(big1, "image/gif", BIG),
                   attachment(big2, "image/jpeg", BIG), attachment(small, "image/webp", 1)}}};
  put(detail, "mb1",
      {{png, "\x89PNG"},
       {odd, "z"},
       {svg, "<svg/>"},
       {big1, std::string(BIG, 'g')},
       {big2, std::string(BIG, 'j')},
       {small, "w"}});
  auto view = open_message(engine(), mid, true);
  ASSERT_TRUE(view) << view.error().message;
  const std::string& out = *view->items.at(0).html;
  // Moves on by one character after a match, so it counts every place where the needle starts.
  const auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  };
  const auto address = [&](const std::string& part) { return fmt::format("kw-part://{}/{}", mid, part); };
  // iVBORw== is the base64 form of the four bytes 89 50 4E 47 put in for this part. The type is
  // written in lower case and without its "name" parameter.
  EXPECT_EQ(count(R"(<img src="data:image/png;base64,iVBORw==">)"), 1u) << "the first image of the part only";
  EXPECT_EQ(count(fmt::format(R"(<img src="{}">)", address(png))), 1u) << "its second image keeps the address";
  EXPECT_EQ(count(fmt::format(R"(href="{}")", address(png))), 1u) << "a link is never a data URL";
  EXPECT_EQ(count(address(png) + "</p>"), 1u) << "nor is text";
  // These keep their kw-part address for different reasons: one cannot be fetched, one has a
  // malformed type, SVG is no raster image, and big2 exceeds what is left of the total.
  for (const auto& kept : {missing, odd, svg, big2}) EXPECT_EQ(count(address(kept)), 1u) << kept;
  EXPECT_EQ(count("data:image/gif;base64,"), 1u) << "the first big part fits the total";
  // dw== is the single byte "w". Passing over big2 uses up nothing, so the small part after it
  // still fits.
  EXPECT_EQ(count("data:image/webp;base64,dw=="), 1u) << "a small part after the total was reached still fits";
  EXPECT_EQ(out.find("data:image/svg"), std::string::npos);
  EXPECT_EQ(out.find("data:text"), std::string::npos);
  EXPECT_EQ(out.find("onerror"), std::string::npos);
  // Base64 turns 3 bytes into 4 characters, hence 4/3 of the total; the 1024 leave room for the
  // prefixes and the longer addresses.
  EXPECT_LT(out.size(), html.size() + EMBED_TOTAL_BYTES * 4 / 3 + 1024);
  EXPECT_EQ(requests("/parts/" + png).size(), 1u) << "each part fetched once";
  EXPECT_EQ(requests("/parts/" + missing).size(), 1u);
  // The size listed with the attachment settles it before any download, which saves fetching 13
  // MiB only to drop them.
  EXPECT_EQ(requests("/parts/" + big2).size(), 0u) << "a part listed as larger than what is left is not fetched";

  // The embedding belongs to the answer and not to the stored copy: the same message opened
  // without it has no data URL.
  auto plain = open_message(engine(), mid, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->items.at(0).html->find("data:"), std::string::npos);
}

TEST(EmbeddableImageType, RasterImagesOnly) {
  // Parameters after a semicolon are cut off, outer blanks trimmed and letters lowered; what
  // remains must equal a known raster type. "image/png onerror" has no semicolon, so the addition
  // stays in the text and the type is refused.
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"image/png", "image/png"},
      {"image/png; name=a", "image/png"},
      {" Image/PNG ;x", "image/png"},
      {"image/jpeg", "image/jpeg"},
      {"IMAGE/GIF", "image/gif"},
      {"image/webp", "image/webp"},
      {"image/bmp", "image/bmp"},
      {"image/svg+xml", std::nullopt},
      {"text/html", std::nullopt},
      {"image/png\" onerror=", std::nullopt},
      {"image/png onerror", std::nullopt},
      {"image", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(embeddable_image_type(in), out) << in;
}

// ---- The reply address

TEST_F(ReadingTest, ReplyFromABareAliasElseTheAccountsOwnAddress) {
  run("INSERT INTO addresses (account_id, address, alias_id) VALUES ('mb1', 'hello@x.test', 'al-hello'), "
      "('mb1', 'shop@x.test', 'al-shop')");
  struct Case {
    const char* to;
    std::optional<std::string> alias;
    std::string address;
  } cases[] = {
      {"Hello Desk <hello@x.test>, SHOP@x.test", "al-shop", "shop@x.test"},
      {"Hello Desk <hello@x.test>", std::nullopt, "ann@x.test"},
      {" hello@x.test ", "al-hello", "hello@x.test"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("r-{}", ++n);
    put(test::FakeMessage{.id = id, .from = "bo@y.example", .to = c.to, .subject = "Hi"});
    auto view = open_message(engine(), id, false);
    ASSERT_TRUE(view) << view.error().message;
    ASSERT_TRUE(view->reply_from) << c.to;
    EXPECT_EQ(view->reply_from->alias_id, c.alias) << c.to;
    EXPECT_EQ(view->reply_from->address, c.address) << c.to;
  }
}

// ---- The allow lists

TEST_F(ReadingTest, AllowListsKeepOneRowPerEntryAndSendersInLowerCase) {
  put(test::FakeMessage{.id = "al-1", .from = "Zed@Y.example"});
  put(test::FakeMessage{.id = "al-2", .from = "amy@y.example"});
  drain();
  // Allowing the same message twice must succeed both times with a null answer and still leave one
  // row.
  for (int i = 0; i < 2; ++i) {
    auto answer = rpc::call(engine(), "allowImages", {{"id", "al-1"}, {"alwaysForSender", true}});
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_null());
  }
  ASSERT_TRUE(rpc::call(engine(), "allowImages", {{"id", "al-2"}, {"alwaysForSender", true}}));
  // The id belongs to no stored message, and it is accepted all the same; without alwaysForSender
  // no sender is looked for.
  ASSERT_TRUE(rpc::call(engine(), "allowImages", {{"id", "not-stored"}}));
  // The rows are al-1, al-2 and not-stored.
  EXPECT_EQ(integer("SELECT count(*) FROM allowed_messages"), 3);
  const auto events = drain();
  // One event for each of the four calls, the repeated one included. They name no account, since
  // the allow lists are not kept per account.
  ASSERT_EQ(events.size(), 4u);
  for (const auto& e : events) EXPECT_EQ(std::get<events::MessagesChanged>(e).account_id, std::nullopt);

  // The list is sorted by address, so amy comes before zed, which was added first.
  EXPECT_EQ(*rpc::call(engine(), "allowedSenders", json::object()), json({"amy@y.example", "zed@y.example"}));
  // Removing compares the text exactly as given. The capital spelling matches no row, but the call
  // still succeeds, so success does not mean that something was removed.
  ASSERT_TRUE(rpc::call(engine(), "removeAllowedSender", {{"sender", "ZED@Y.EXAMPLE"}}));
  EXPECT_EQ(*rpc::call(engine(), "allowedSenders", json::object()), json({"amy@y.example", "zed@y.example"}));
  ASSERT_TRUE(rpc::call(engine(), "removeAllowedSender", {{"sender", "zed@y.example"}}));
  EXPECT_EQ(*rpc::call(engine(), "allowedSenders", json::object()), json({"amy@y.example"}));
  EXPECT_TRUE(drain().empty()) << "removing sends nothing";
  run("DELETE FROM allowed_senders");
  // An empty list is an empty array and not null, so the front end can go through it without a
  // check.
  EXPECT_EQ(*rpc::call(engine(), "allowedSenders", json::object()), json::array());
}

// ---- The view as the front end receives it

TEST_F(ReadingTest, TheViewsKeysAsTheFrontEndReceivesThem) {
  put(fixture("link_mismatch"));
  put(fixture("pdf_link_check"));
  const json mismatch = open_json(engine(), "msg-link-mismatch");
  EXPECT_EQ(mismatch["subject"], "Unusual sign-in");
  EXPECT_EQ(mismatch["replyFrom"]["address"], "ann@x.test");
  EXPECT_EQ(mismatch["row"]["id"], "msg-link-mismatch");
  const json& item = mismatch["items"][0];
  // nlohmann::json keeps object keys sorted, so the list is alphabetical whatever order the view
  // writes them in. A key added to or dropped from the view has to be changed here as well.
  std::vector<std::string> keys;
  for (const auto& [key, value] : item.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("attachments", "auth", "avatarColor", "blockedImages", "bodyExpired", "cc", "from",
                                "fromName", "html", "id", "imagesAllowed", "loaded", "occurredAt", "outgoing", "safety",
                                "status", "subject", "text", "to"));
  // The auth key stays with a null value when nothing is known, while the safety key is left out
  // altogether; the front end has to treat the two differently.
  EXPECT_TRUE(item["auth"].is_null());
  EXPECT_EQ(item["safety"]["moreLinks"], 7) << "12 counted, 5 listed";
  EXPECT_EQ(item["safety"]["links"].size(), 2u) << "one per distinct address, each with a target";

  const json pdf = open_json(engine(), "msg-pdf-links");
  const json& attachments = pdf["items"][0]["attachments"];
  ASSERT_EQ(attachments.size(), 2u);
  EXPECT_EQ(attachments[0]["filename"], "Invoice-2025-031.PDF");
  EXPECT_EQ(attachments[0]["safety"]["state"], "flagged");
  EXPECT_TRUE(pdf["items"][0]["auth"]["ok"]);
  EXPECT_FALSE(pdf["items"][0].contains("safety")) << "no safety record";

  // An attachment without check or note has exactly its five keys; sentences carry objects.
  const json plain = safety::AttachmentSafetyView{.id = "p", .filename = "a.txt", .content_type = "text/plain"};
  EXPECT_EQ(
      plain,
      json({{"id", "p"}, {"filename", "a.txt"}, {"contentType", "text/plain"}, {"sizeBytes", 0}, {"cached", false}}));
  // Empty args and phrases are written as {} and not left out or null.
  EXPECT_EQ(json(safety::SafetySentence{.key = "k"}),
            json({{"key", "k"}, {"args", json::object()}, {"phrases", json::object()}}));
  // Far more findings are counted than listed. The difference would be near 25000, but moreLinks
  // stops at 10000.
  api::MessageSafety many{.level = "warning", .total = 25000};
  many.findings = {{.code = "link_text_mismatch", .href = "https://a.example/", .shown = "b", .target = "c"},
                   {.code = "tracking_pixel"},
                   {.code = "other"}};
  EXPECT_EQ(json(*safety::link_warnings(many))["moreLinks"], 10000);
}

TEST_F(ReadingTest, OpeningFailsCleanlyForBadArguments) {
  // The message has no row on the device, so the answer has the device's own wording and not the
  // service's "That message was not found."
  auto missing = rpc::call(engine(), "openMessage", {{"id", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
  EXPECT_EQ(missing.error().message, "This message is no longer on this device.");
  auto wrong = rpc::call(engine(), "openMessage", {{"id", 7}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "bad_argument");
  put(fixture("csv"));
  // A null for the optional embedParts is taken like a missing value, whereas a number for the id
  // above is a bad argument.
  EXPECT_TRUE(rpc::call(engine(), "openMessage", {{"id", "msg-csv"}, {"embedParts", nullptr}}));
}

}  // namespace
}  // namespace kw::reading
