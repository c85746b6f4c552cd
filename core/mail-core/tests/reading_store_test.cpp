// Storing a fetched message detail and loading it back: the stored text, the rows written, what a
// failing step leaves.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "html/html.hpp"
#include "kw_base/json.hpp"
#include "kw_base/time.hpp"
#include "reading/reading.hpp"
#include "store/store.hpp"

namespace kw::reading {
namespace {

using Cell = std::optional<std::string>;
using Row = std::vector<Cell>;

// The build passes the directory in as a macro, so the tests do not depend on where they are
// started.
const std::filesystem::path FIXTURES = KW_DETAIL_FIXTURES;

// A service answer as the service client reads it.
api::MessageDetail from_answer(std::string_view text) {
  // Repeated keys are noted rather than silently merged, so that reading the detail can refuse
  // them.
  auto value = json::parse(text, json::Repeats::Noted);
  if (!value) {
    // ADD_FAILURE is used because the fatal ASSERT macros cannot return from a function that has a
    // result. The test is marked failed and goes on with an empty detail.
    ADD_FAILURE() << value.error();
    return {};
  }
  auto detail = api::MessageDetail::deserialize(*value);
  if (!detail) ADD_FAILURE() << detail.error();
  return detail ? std::move(*detail) : api::MessageDetail{};
}

// Takes the file's name without .json.
api::MessageDetail fixture(const std::string& name) {
  return from_answer(test::read_file(FIXTURES / (name + ".json")));
}

// A refused write fails the test here and gives back whatever the buffer holds, so callers need no
// check of their own.
std::string stored_text(const api::MessageDetail& detail) {
  std::string out;
  auto ok = write_detail_json(out, detail);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().message);
  return out;
}

// ---- The stored text

// Every key in its place: nulls for absent values, threadCount, threadHasMe and fileSafety left
// out, the escaping, the fractions and year 0000, an offset stored as UTC, a nested record
// given as an array stored as an object, an unreadable verdict stored as null, unknown keys gone.
TEST(StoredDetailJson, GoldenBytes) {
  // The second thread message is an array whose eleven values fill id to occurredAt in field
  // order; the fields after that take their defaults. The sizeBytes of p1 is the largest unsigned
  // 64-bit number, which a detour through a double would round.
  const api::MessageDetail detail = from_answer(
      R"({"id":"m1","folder":"inbox","from":"a@x.test","fromName":"Ann \"A\" \\ B","to":"me@x.test",)"
      R"("subject":"tab\there\nnew\u0001\u001f\u007f/\u00e9\ud83d\ude00","snippet":"s","unread":true,"starred":false,)"
      R"("receivedAt":"2025-03-01T09:30:00+02:00","scheduledAt":"2025-03-01T10:00:00.12Z",)"
      R"("scheduleError":{"code":"late","message":"m"},"snoozedUntil":"2025-03-01T10:00:00.000005Z",)"
      R"("resurfacedAt":"2025-03-01T10:00:00.000000001Z","bodyText":"b\b\f\r","bodyExpiredAt":"0000-01-01T01:30:00+01:00",)"
      R"("thread":{"id":"th","subject":"S","messageCount":2,"messages":[)"
      R"({"id":"t1","direction":"outbound","from":"me@x.test","occurredAt":"2025-03-01T12:00:00+02:00",)"
      R"("cc":["c@x.test"],"bodyHtml":"<p>x</p>","safety":{"level":"ok"}},)"
      R"(["t2","inbound","b@x.test","","",null,"","",null,null,"2025-03-01T13:00:00Z"]]},)"
      R"("attachments":[{"id":"p1","filename":"f.pdf","contentType":"application/pdf",)"
      R"("sizeBytes":18446744073709551615,"safety":{"kind":"pdf","examined":true,"pages":1,"pagesRead":1,)"
      R"("linkCount":1,"links":[{"href":"h"}],"rawIpLink":true,"activeContent":["js"]}},)"
      R"({"id":"p2","filename":"a.zip","contentType":"application/zip","sizeBytes":0,"safety":"unreadable",)"
      R"("fileSafety":{"kind":"file","reason":"limit","archive":{"listed":true,"entries":2,"runnable":"x.exe",)"
      R"("runnableKind":"windows_program","encrypted":true}}}],)"
      R"("authentication":{"spf":"pass","dkim":null,"dmarc":"fail","summary":"failed"},)"
      R"("safety":{"level":"warning","findings":[{"code":"link_text_mismatch","href":"https://a","shown":"b",)"
      R"("target":"c","position":-3,"count":2}],"total":5,"truncated":true},"unknownKey":1})");

  // Instants move to UTC: 09:30 at +02:00 becomes 07:30Z, and 01:30 at +01:00 in year 0000 becomes
  // 00:30Z. Fractions are written in groups of three digits, so .12 becomes .120 while .000005
  // keeps six. Control characters below 0x20 stay escaped, but 0x7f, the accented letter and the
  // emoji are written as raw bytes, which is why that piece is an ordinary literal and not a raw
  // one.
  const std::string expected =
      R"({"id":"m1","folder":"inbox","from":"a@x.test","fromName":"Ann \"A\" \\ B","to":"me@x.test","cc":null,)"
      R"("bcc":null,"subject":"tab\there\nnew\u0001\u001f)"
      "\x7f/\xc3\xa9\xf0\x9f\x98\x80"
      R"(","snippet":"s","label":null,"avatarColor":null,"unread":true,"starred":false,)"
      R"("receivedAt":"2025-03-01T07:30:00Z","mailboxId":null,"threadId":null,"status":null,)"
      R"("scheduledAt":"2025-03-01T10:00:00.120Z","scheduleError":{"code":"late","message":"m"},)"
      R"("snoozedUntil":"2025-03-01T10:00:00.000005Z","resurfacedAt":"2025-03-01T10:00:00.000000001Z",)"
      R"("bodyText":"b\b\f\r","bodyHtml":null,"bodyExpiredAt":"0000-01-01T00:30:00Z",)"
      R"("thread":{"id":"th","subject":"S","messageCount":2,"messages":[)"
      R"({"id":"t1","direction":"outbound","from":"me@x.test","fromName":"","to":"","cc":["c@x.test"],"subject":"",)"
      R"("snippet":"","bodyText":null,"bodyHtml":"<p>x</p>","occurredAt":"2025-03-01T10:00:00Z","folder":null,)"
      R"("status":null,"avatarColor":null,"unread":false,"safety":{"level":"ok","findings":[],"total":0,)"
      R"("truncated":false}},)"
      R"({"id":"t2","direction":"inbound","from":"b@x.test","fromName":"","to":"","cc":null,"subject":"",)"
      R"("snippet":"","bodyText":null,"bodyHtml":null,"occurredAt":"2025-03-01T13:00:00Z","folder":null,)"
      R"("status":null,"avatarColor":null,"unread":false,"safety":null}]},)"
      R"("attachments":[{"id":"p1","filename":"f.pdf","contentType":"application/pdf",)"
      R"("sizeBytes":18446744073709551615,"safety":{"kind":"pdf","examined":true,"reason":null,"pages":1,)"
      R"("pagesRead":1,"linkCount":1,"links":[{"href":"h","host":null}],"fullPageLink":false,)"
      R"("pictureWithLink":false,"rawIpLink":true,"activeContent":["js"]}},)"
      R"({"id":"p2","filename":"a.zip","contentType":"application/zip","sizeBytes":0,"safety":null,)"
      R"("fileSafety":{"kind":"file","examined":false,"reason":"limit","detected":null,"extension":null,)"
      R"("runnable":null,"doubleExtension":false,"nameTrick":false,"typeMismatch":false,)"
      R"("archive":{"listed":true,"entries":2,"runnable":"x.exe","runnableKind":"windows_program",)"
      R"("encrypted":true}}}],)"
      R"("authentication":{"spf":"pass","dkim":null,"dmarc":"fail","spam":null,"dmarcPolicy":null,)"
      R"("summary":"failed","routingReason":null},)"
      R"("safety":{"level":"warning","findings":[{"code":"link_text_mismatch","href":"https://a","shown":"b",)"
      R"("target":"c","filename":null,"position":-3,"count":2}],"total":5,"truncated":true}})";
  const std::string written = stored_text(detail);
  EXPECT_EQ(written, expected);
  // Normalising loses nothing the detail holds: offsets, the array form and the unknown key were
  // already settled when the answer was read, so the stored text gives back an equal value.
  EXPECT_EQ(api::MessageDetail::deserialize_text(written), detail);

  // Appended after what the buffer held; the row's thread facts are written when present.
  api::MessageDetail counted = detail;
  // Both are optional on the row. The golden text above has neither key because the answer carried
  // neither.
  counted.row.thread_count = 3;
  counted.row.thread_has_me = true;
  std::string buffer = "head:";
  ASSERT_TRUE(write_detail_json(buffer, counted));
  EXPECT_TRUE(buffer.starts_with("head:{\"id\":\"m1\""));
  // The two keys sit between the row's last instant and bodyText, so the search covers their
  // position as well as their values.
  EXPECT_NE(buffer.find(R"("resurfacedAt":"2025-03-01T10:00:00.000000001Z","threadCount":3,"threadHasMe":true,)"
                        R"("bodyText")"),
            std::string::npos);

  std::string auth;
  // The authentication and safety writers also work alone, and must give the same key order and
  // nulls as inside a whole detail.
  ASSERT_TRUE(write_authentication_json(auth, *detail.authentication));
  EXPECT_EQ(auth, R"({"spf":"pass","dkim":null,"dmarc":"fail","spam":null,"dmarcPolicy":null,"summary":"failed",)"
                  R"("routingReason":null})");
  std::string safety;
  ASSERT_TRUE(write_safety_json(safety, api::MessageSafety{}));
  // A default verdict has an empty level, not null, and all four keys are written.
  EXPECT_EQ(safety, R"({"level":"","findings":[],"total":0,"truncated":false})");
}

// What the service sent reads back the same from every fixture; a detail holding a text that is
// not UTF-8 (never one read from JSON) is refused rather than stored unreadable.
TEST(StoredDetailJson, EveryFixtureReadsBackTheSame) {
  // Counts the files so that an empty or wrong directory cannot let the loop pass without checking
  // anything.
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FIXTURES)) {
    if (entry.path().extension() != ".json") continue;
    ++seen;
    const api::MessageDetail detail = from_answer(test::read_file(entry.path()));
    const std::string text = stored_text(detail);
    auto read = api::MessageDetail::deserialize_text(text);
    ASSERT_TRUE(read) << entry.path() << ": " << read.error();
    EXPECT_EQ(*read, detail) << entry.path();
    // Writing what was read gives the same bytes again, so repeated storing never drifts.
    EXPECT_EQ(stored_text(*read), text) << entry.path();
  }
  EXPECT_EQ(seen, 7);

  api::MessageDetail broken = fixture("csv");
  // The byte 0xff occurs in no UTF-8 text.
  broken.attachments[0].filename = "week\xff.csv";
  std::string out = "kept";
  auto refused = write_detail_json(out, broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "data");
  // A refusal leaves the caller's buffer as it was, with no half-written JSON after the old
  // content.
  EXPECT_EQ(out, "kept");
}

// ---- Storing and loading

// Message rows are written only for an account on the device.
void add_account(Engine& engine) {
  auto ok = engine.db().exec("INSERT INTO accounts (id, address, added_at) VALUES ('acc', 'me@kestrelwing.test', 1)");
  ASSERT_TRUE(ok) << ok.error().message;
}

// Each test gets its own engine with one account, acc, and a clock that moves only when told to,
// so the stored times can be compared exactly.
class StoreDetailTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t NOW = 1'750'000'000'000;

  Engine& engine() { return fx.engine(); }

  // The first row of a query, each column as SQLite's text (NULL as none); empty without a row.
  template <class... Args>
  Row row(std::string_view sql, const Args&... args) {
    // The connection is held in a local so that it outlives the statement stepped below.
    auto db = engine().db();
    auto st = db.query(sql, args...);
    EXPECT_TRUE(st) << sql;
    Row out;
    // A failed step and a missing row both give an empty Row, which differs from every expected
    // row that has cells.
    if (!st || !st->step().value_or(false)) return out;
    for (int c = 0; c < st->column_count(); ++c) {
      const auto v = st->raw_text(c);
      // The text is copied because SQLite's column text is valid only until the statement moves on
      // or ends. NULL stays apart from an empty string.
      out.push_back(v ? Cell(std::string(*v)) : Cell());
    }
    return out;
  }
  template <class... Args>
  std::int64_t count(std::string_view sql, const Args&... args) {
    auto n = engine().db().integer(sql, args...);
    EXPECT_TRUE(n) << sql;
    // No count can be -1, so a query that fails also fails the comparison in the caller.
    return n.value_or(-1);
  }
  void exec(const std::string& sql) {
    // The ASSERT leaves only this helper; the calling test carries on, though it is marked as
    // failed.
    auto ok = engine().db().exec(sql);
    ASSERT_TRUE(ok) << ok.error().message;
  }
  // Returns the result unchecked. Tests that need the store to succeed go through store_ok.
  Result<void> store(const api::MessageDetail& detail) { return store_message_detail(engine(), "acc", detail); }
  void store_ok(const api::MessageDetail& detail) {
    auto ok = store(detail);
    ASSERT_TRUE(ok) << ok.error().message;
  }
  Cell fts_body(const std::string& id) {
    // Goes through messages.fts_rowid, so it also depends on the message being linked to its
    // search row. None means no such row or a NULL body; an indexed message without text gives an
    // empty string.
    const Row r = row("SELECT body FROM messages_fts WHERE rowid = (SELECT fts_rowid FROM messages WHERE id = ?1)", id);
    return r.empty() ? Cell() : r[0];
  }

  // Members are built in this order and destroyed in reverse: the clock is installed before the
  // engine starts and is still there while the engine shuts down.
  time::ManualClock clock{NOW};
  time::ScopedClock installed{clock};
  test::EngineFixture fx;
  void SetUp() override { add_account(engine()); }
};

TEST_F(StoreDetailTest, WritesTheRowsOfTheDetail) {
  const api::MessageDetail detail = fixture("pdf_link_check");
  store_ok(detail);
  const std::string id = detail.row.id;
  // A passed check leaves auth_fail_chip NULL; only the summary is filled.
  EXPECT_EQ(row("SELECT folder, subject, has_attach, auth_summary, auth_fail_chip FROM messages WHERE id = ?1", id),
            (Row{"inbox", "Invoice 2025-031", "1", "passed", std::nullopt}));
  // The html column holds the sanitised body, while detail_json keeps the detail as received.
  // fetched_at is the fixed clock's time.
  EXPECT_EQ(row("SELECT html, text, blocked_images, body_expired, detail_json, fetched_at FROM bodies "
                "WHERE message_id = ?1",
                id),
            (Row{html::sanitize_mail_html(*detail.body_html).html, "Please find the invoice attached.", "0", "0",
                 stored_text(detail), std::to_string(NOW)}));
  // Both parts are folded into one cell. The coalesce calls matter: joining a NULL with || gives
  // NULL, and group_concat skips NULLs, so a part that is not cached would vanish from the result.
  // The content type is kept exactly as sent, parameters and capitals included.
  EXPECT_EQ(row("SELECT group_concat(part_id || '|' || filename || '|' || content_type || '|' || size_bytes || '|' || "
                "coalesce(cached_path, '-') || '|' || coalesce(last_used, '-'), ';') FROM parts WHERE message_id = ?1",
                id),
            (Row{R"(part-invoice|Invoice-2025-031.PDF|Application/PDF; name="Invoice-2025-031.PDF"|48213|-|-;)"
                 "part-terms|terms.pdf|application/pdf|1022|-|-"}));
  EXPECT_EQ(fts_body(id), "Please find the invoice attached.");
  // No thread record: no thread facts from the detail (the row has no thread count either).
  EXPECT_EQ(count("SELECT count(*) FROM thread_facts"), 0);

  auto loaded = load_stored_detail(engine(), id);
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_TRUE(*loaded);
  // Loading gives back the whole detail, with the original html and not the sanitised column.
  EXPECT_EQ((*loaded)->detail, detail);
  EXPECT_EQ((*loaded)->fetched_at, NOW);
}

TEST_F(StoreDetailTest, ThreadFactsCountOnlyAnExactlyOutboundMessage) {
  // The comparison is exact: a capital letter or a trailing space is enough for has_me to be 0.
  // The matching case comes first, so the later ones also show that a 1 already stored is replaced
  // and does not stick.
  const std::pair<const char*, const char*> cases[] = {
      {"outbound", "1"}, {"Outbound", "0"}, {"outbound ", "0"}, {"inbound", "0"}};
  api::MessageDetail detail = fixture("thread_outbound");
  for (const auto& [direction, has_me] : cases) {
    detail.thread->messages[1].direction = direction;
    detail.thread->message_count = 4;
    // Moving the clock gives every round its own updated_at, so a store that skipped the row would
    // be noticed.
    clock.advance(1000);
    store_ok(detail);
    EXPECT_EQ(row("SELECT message_count, has_me, updated_at FROM thread_facts WHERE account_id = 'acc' AND "
                  "thread_id = 'th-launch'"),
              (Row{"4", has_me, std::to_string(time::now_ms())}))
        << direction;
  }
  // Four stores of one thread share a single row, found by account and thread id.
  EXPECT_EQ(count("SELECT count(*) FROM thread_facts"), 1);
}

// bodies.text is bodyText whenever there is one, else the text of the unsanitised html.
TEST_F(StoreDetailTest, BodyColumnsByWhatTheDetailCarries) {
  struct Case {
    const char* name;
    std::optional<std::string> text, html;
    Row body;  // html, text, blocked_images
  };
  // One address in double quotes and one in single quotes; both have to be counted as blocked.
  const std::string two_images = R"(<p>Hi</p><img src="https://t.example/1.gif"><img src='http://t.example/2'>)";
  const auto sanitized = html::sanitize_mail_html(two_images);
  ASSERT_EQ(sanitized.blocked_images, 2u);
  // An empty bodyText still counts as present, so the first case stores an empty text rather than
  // the "a" from the html. When only html is there, the text comes from two_images itself, not
  // from sanitized.html. An absent html stays NULL with no blocked images.
  const std::vector<Case> cases = {
      {"empty text beside html", "", "<p>a</p>", {"<p>a</p>", "", "0"}},
      {"html only", std::nullopt, two_images, {sanitized.html, html::html_to_text(two_images), "2"}},
      {"text only", "plain", std::nullopt, {std::nullopt, "plain", "0"}},
      {"neither", std::nullopt, std::nullopt, {std::nullopt, std::nullopt, "0"}},
  };
  api::MessageDetail detail = fixture("csv");
  for (const auto& c : cases) {
    detail.body_text = c.text;
    detail.body_html = c.html;
    // Every case stores over the same message, so it must also undo the one before: going from
    // html only to text only, html returns to NULL and blocked_images from 2 to 0.
    store_ok(detail);
    EXPECT_EQ(row("SELECT html, text, blocked_images FROM bodies WHERE message_id = ?1", detail.row.id), c.body)
        << c.name;
    // The search row takes an empty string where bodies.text is NULL.
    EXPECT_EQ(fts_body(detail.row.id), c.body[1].value_or("")) << c.name;
    auto loaded = load_stored_detail(engine(), detail.row.id);
    ASSERT_TRUE(loaded && *loaded) << c.name;
    EXPECT_EQ((*loaded)->detail.body_html, c.html) << c.name;  // as received, images and all
  }
  EXPECT_EQ(count("SELECT count(*) FROM bodies"), 1);
}

// A later store replaces what the earlier one wrote, but not the part cache's columns.
TEST_F(StoreDetailTest, StoringAgainReplacesButKeepsThePartCache) {
  api::MessageDetail detail = fixture("dmarc_fail");
  // Only the presence of this time matters for body_expired; the column holds 1 or 0.
  detail.body_expired_at = time::UtcInstant{1'700'000'000, 0};
  detail.attachments.push_back({.id = "p1", .filename = "a.txt", .content_type = "text/plain", .size_bytes = 5});
  store_ok(detail);
  const std::string id = detail.row.id;
  EXPECT_EQ(row("SELECT body_expired, fetched_at FROM bodies WHERE message_id = ?1", id),
            (Row{"1", std::to_string(NOW)}));
  // The failed check fills auth_fail_chip with a text ready to show, unlike a passed one.
  EXPECT_EQ(row("SELECT has_attach, auth_summary, auth_fail_chip FROM messages WHERE id = ?1", id),
            (Row{"1", "failed", "DMARC fail"}));
  // Stands in for the part cache, which owns these two columns. A store must leave them alone even
  // when it rewrites the rest of the row.
  exec("UPDATE parts SET cached_path = '/cache/a.txt', last_used = 42");

  detail.body_expired_at.reset();
  // Values missing from the new detail have to clear their columns, or the old failure would stay
  // on the message.
  detail.authentication.reset();
  // The part id is still p1, so the existing row is updated and no second one appears.
  detail.attachments[0].filename = "b.txt";
  detail.attachments[0].size_bytes = 9;
  clock.advance(60'000);
  store_ok(detail);
  EXPECT_EQ(row("SELECT body_expired, fetched_at FROM bodies WHERE message_id = ?1", id),
            (Row{"0", std::to_string(NOW + 60'000)}));
  EXPECT_EQ(row("SELECT auth_summary, auth_fail_chip FROM messages WHERE id = ?1", id),
            (Row{std::nullopt, std::nullopt}));
  EXPECT_EQ(row("SELECT filename, size_bytes, cached_path, last_used FROM parts"),
            (Row{"b.txt", "9", "/cache/a.txt", "42"}));
  EXPECT_EQ(count("SELECT count(*) FROM bodies"), 1);

  // A part the next detail no longer lists keeps its row; has_attach follows the list.
  detail.attachments.clear();
  store_ok(detail);
  EXPECT_EQ(row("SELECT has_attach FROM messages WHERE id = ?1", id), (Row{"0"}));
  // The leftover row still carries its cached path, so the file on disk does not lose its record.
  EXPECT_EQ(count("SELECT count(*) FROM parts"), 1);
}

// The steps share no transaction: a failing step leaves what the steps before it wrote.
TEST(StoreDetailFailures, EachFailingStepLeavesWhatCameBefore) {
  // One failing step with the state it leaves. The number in the name gives the step's place in
  // the store: message row, thread facts, then the body steps.
  struct Case {
    const char* step;
    std::string plant;  // SQL that makes the step fail
    const char* code;
    // What remains: the message row, the thread facts, the bodies row (its text), has_attach, the
    // parts rows, the search body.
    Row left;
    bool over_earlier = false;  // the store runs again, with a changed body, over a good one
  };
  // RAISE(ABORT) undoes the statement that fired the trigger and nothing before it, so the earlier
  // steps stay visible. Its text turns up in the error message.
  const std::string raise = "BEGIN SELECT RAISE(ABORT, 'planted failure'); END";
  // Down the list one more piece survives each time. Storing the message row already creates a
  // search row with an empty body, hence the "" from the second case on. In 5.5 the first part is
  // accepted and the second refused, yet no part remains. SQLite allows no trigger on a virtual
  // table, so the last case swaps the search table for a plain one.
  const std::vector<Case> cases = {
      {"2 message row",
       "CREATE TRIGGER t BEFORE INSERT ON messages " + raise,
       "storage",
       {"0", "0", std::nullopt, std::nullopt, "0", std::nullopt}},
      {"3 thread facts",
       "CREATE TRIGGER t BEFORE INSERT ON thread_facts " + raise,
       "storage",
       {"1", "0", std::nullopt, "0", "0", ""}},
      {"5.1 stored text", "", "data", {"1", "1", std::nullopt, "0", "0", ""}},
      {"5.3 bodies",
       "CREATE TRIGGER t BEFORE INSERT ON bodies " + raise,
       "storage",
       {"1", "1", std::nullopt, "0", "0", ""}},
      {"5.3 bodies, over an earlier store",
       "CREATE TRIGGER t BEFORE INSERT ON bodies " + raise,
       "storage",
       {"1", "1", "Please find the invoice attached.", "1", "2", "Please find the invoice attached."},
       true},
      {"5.4 message columns",
       "CREATE TRIGGER t BEFORE UPDATE OF has_attach ON messages " + raise,
       "storage",
       {"1", "1", "Please find the invoice attached.", "0", "0", ""}},
      {"5.5 second part: the parts rows go in together",
       "CREATE TRIGGER t BEFORE INSERT ON parts WHEN NEW.part_id = 'part-terms' " + raise,
       "storage",
       {"1", "1", "Please find the invoice attached.", "1", "0", ""}},
      {"5.6 search body",
       "DROP TABLE messages_fts; CREATE TABLE messages_fts (message_id, subject, people, snippet, body); "
       "CREATE TRIGGER t BEFORE UPDATE OF body ON messages_fts " +
           raise,
       "storage",
       {"1", "1", "Please find the invoice attached.", "1", "2", ""}},
  };
  for (const auto& c : cases) {
    // A fresh engine for each case, as a planted trigger or a dropped table would spoil the next
    // one.
    test::EngineFixture fx;
    Engine& engine = fx.engine();
    add_account(engine);
    api::MessageDetail detail = fixture("pdf_link_check");
    // The fixture has no thread, and without one the thread facts step would write nothing and
    // could not fail.
    detail.thread = api::ThreadView{.id = "th-invoice", .subject = "Invoice", .message_count = 1};
    // The byte 0xc3 starts a two-byte character whose second byte is missing, so the JSON writer
    // refuses the text and no SQL is needed. The string_view makes this a comparison of
    // characters, not of pointers.
    if (c.code == std::string_view("data")) detail.thread->messages.push_back({.id = "t", .snippet = "bad \xc3"});
    if (c.over_earlier) {
      // The good store has to come before the trigger is planted, or it would fail as well.
      ASSERT_TRUE(store_message_detail(engine, "acc", detail)) << c.step;
      // With a new text, finding the old one afterwards shows that the failed store touched
      // neither bodies nor the search row.
      detail.body_text = "changed";
    }
    if (!c.plant.empty()) {
      ASSERT_TRUE(engine.db().exec(c.plant)) << c.step;
    }

    auto stored = store_message_detail(engine, "acc", detail);
    ASSERT_FALSE(stored) << c.step;
    EXPECT_EQ(stored.error().code, c.code) << c.step;
    if (c.code == std::string_view("storage")) {
      // The planted text in the message proves that the trigger caused the failure and not some
      // other storage error.
      EXPECT_NE(stored.error().message.find("planted failure"), std::string::npos) << c.step;
    }

    auto db = engine.db();
    auto cell = [&](std::string_view sql) -> Cell {
      // A NULL and a missing row both end as an empty cell. The text is copied while the row is
      // still current.
      auto value = db.one(sql, [](const store::Statement& r) -> Result<Cell> {
        if (r.is_null(0)) return Cell();
        return Cell(std::string(*r.raw_text(0)));
      });
      EXPECT_TRUE(value) << sql;
      return value && *value ? **value : Cell();
    };
    // The order has to match Case::left, as the two rows are compared cell by cell.
    const Row left = {
        cell("SELECT count(*) FROM messages"), cell("SELECT count(*) FROM thread_facts"),
        cell("SELECT text FROM bodies"),       cell("SELECT has_attach FROM messages"),
        cell("SELECT count(*) FROM parts"),    cell("SELECT body FROM messages_fts"),
    };
    EXPECT_EQ(left, c.left) << c.step;
  }
}

TEST_F(StoreDetailTest, LoadingWhatIsNotThereOrDoesNotRead) {
  // A message that was never stored is a success with no value. Errors are kept for data that is
  // there but cannot be read.
  EXPECT_EQ(load_stored_detail(engine(), "nothing-stored").value(), std::nullopt);

  store_ok(fixture("thread_outbound"));
  const std::string id = "msg-thread-3";
  struct Case {
    const char* name;
    std::string sql;
    const char* code;
    // Only the start is compared, because what follows is the wording of the parser or of SQLite.
    std::string message_head;
  };
  // The replace relies on the stored key order, with subject directly before snippet; if that
  // changed it would match nothing and the load would wrongly succeed. The text 'soon' can be
  // planted because SQLite keeps text that is not a number even in an integer column.
  const std::vector<Case> cases = {
      {"not a detail", "UPDATE bodies SET detail_json = '{}'", "data",
       "Stored data could not be read (missing field `id`"},
      {"trailing text", "UPDATE bodies SET detail_json = detail_json || ' x'", "data",
       "Stored data could not be read (parse error"},
      {"a repeated subject in a thread message",
       "UPDATE bodies SET detail_json = replace(detail_json, '\"subject\":\"Launch plan\",\"snippet\"', "
       "'\"subject\":\"Launch plan\",\"subject\":\"x\",\"snippet\"')",
       "data", "Stored data could not be read (duplicate field `subject`)."},
      {"fetched_at of another type", "UPDATE bodies SET fetched_at = 'soon'", "storage",
       "The mail database on this device could not be read ("},
  };
  // The good text is saved once and put back before each case, so every case has exactly one
  // defect.
  const Row original = row("SELECT detail_json FROM bodies");
  ASSERT_EQ(original.size(), 1u);
  for (const auto& c : cases) {
    // fetched_at is reset too, as one case changes it.
    ASSERT_TRUE(engine().db().run("UPDATE bodies SET detail_json = ?1, fetched_at = 1", original[0]));
    exec(c.sql);
    auto loaded = load_stored_detail(engine(), id);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().code, c.code) << c.name;
    EXPECT_TRUE(loaded.error().message.starts_with(c.message_head)) << c.name << ": " << loaded.error().message;
  }
}

}  // namespace
}  // namespace kw::reading
