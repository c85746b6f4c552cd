/*
 * Checks how JSON answers become message records, and what the endpoint calls that fetch them send
 * and return. The record tests build a text around a few required members, parse it with answer()
 * and pass it to a record's deserialize, comparing either the exact error or the resulting values.
 * Most rules are strict and fail the whole record, but the safety verdicts are lenient: an
 * unreadable one is left out and the rest still reads. The endpoint tests use the fixture's
 * client_ and fake_ instead; a route must be registered on fake_ before the call, and the request
 * is then inspected through fake_.last().
 */
#include "mail_api/messages.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "endpoint_test.hpp"
#include "fake_service.hpp"

namespace kw::api {
namespace {

using nlohmann::json;
using test::FakeService;
namespace fake = test::fake;

// Parsed as the service client parses an answer: repeated names noted.
json answer(std::string_view text) {
  // The qualified name matters: inside this namespace json means nlohmann's type, whose own parse
  // is a different function and does not take the Repeats argument.
  auto parsed = kw::json::parse(text, kw::json::Repeats::Noted);
  EXPECT_TRUE(parsed) << text;
  // A text that does not parse has already failed the expectation above; returning null lets the
  // test go on without dereferencing an empty result.
  return parsed ? *parsed : json();
}

// Gives every record type the same signature, json in and text out, so that one table can hold
// outcome<MessageRow> beside outcome<BulkResult> as plain function pointers.
template <class T>
std::string outcome(const json& value) {
  auto decoded = T::deserialize(value);
  return decoded ? "ok" : decoded.error();
}

// The result is dereferenced unchecked, so pass only literals that are known to be valid RFC 3339
// times.
time::UtcInstant at(std::string_view text) { return *time::parse_rfc3339(text); }

// The six required members of a row, and a row with one member replaced or added.
const std::string ROW_BASE = R"("id":"m1","folder":"inbox","from":"a@x.test","unread":true,"starred":false,)"
                             R"("receivedAt":"2024-05-01T12:00:00Z")";
// Replacing works through the last-value rule: the new member is written after ROW_BASE, so
// "unread":false here overrides the true given there. The members may not be empty because a comma
// always precedes them; a bare row is written as "{" + ROW_BASE + "}" instead.
std::string row_with(std::string_view members) { return fmt::format("{{{},{}}}", ROW_BASE, members); }

TEST(MessageRecords, RowsPagesFeedAndBulkFollowTheReadingRules) {
  struct Case {
    const char* name;
    // The reader under test, chosen per case; each is an instance of outcome for one record type.
    std::string (*read)(const json&);
    std::string input;
    std::string expected;
  };
  // Two distinctions run through the table. Null is accepted where a member is optional, such as
  // cc or page, but refused where absence has a plain default, such as fromName, labels or total.
  // A number must also be written as an integer: 3.0 and 1e2 are refused as floating-point
  // although their values are whole, while -1 and 4294967296 are integers and fail on range.
  // Errors of nested records come up unchanged, without naming the list or row they came from.
  const std::vector<Case> cases = {
      {"six required members", outcome<MessageRow>, "{" + ROW_BASE + "}", "ok"},
      {"first missing in declared order", outcome<MessageRow>, R"({"id":"m","from":"f","unread":true,"starred":true})",
       "missing field `folder`"},
      {"fromName null", outcome<MessageRow>, row_with(R"("fromName":null)"),
       "invalid type: found null, expected a string"},
      {"cc null", outcome<MessageRow>, row_with(R"("cc":null,"bcc":null,"threadCount":null,"threadHasMe":null)"), "ok"},
      {"id a number", outcome<MessageRow>, R"({"id":42})", "invalid type: found an integer, expected a string"},
      {"unread 1", outcome<MessageRow>, R"({"id":"m","folder":"f","from":"a","unread":1})",
       "invalid type: found an integer, expected a boolean"},
      {"threadCount -1", outcome<MessageRow>, row_with(R"("threadCount":-1)"),
       "invalid value: found an integer out of range, expected u32"},
      {"threadCount 4294967295", outcome<MessageRow>, row_with(R"("threadCount":4294967295)"), "ok"},
      {"threadCount 4294967296", outcome<MessageRow>, row_with(R"("threadCount":4294967296)"),
       "invalid value: found an integer out of range, expected u32"},
      {"threadCount 3.0", outcome<MessageRow>, row_with(R"("threadCount":3.0)"),
       "invalid type: found a floating-point number, expected u32"},
      {"threadCount 1e2", outcome<MessageRow>, row_with(R"("threadCount":1e2)"),
       "invalid type: found a floating-point number, expected u32"},
      {"receivedAt a number", outcome<MessageRow>,
       R"({"id":"m","folder":"f","from":"a","unread":true,"starred":true,"receivedAt":1714557600})",
       "invalid type: found an integer, expected an RFC 3339 formatted date and time string"},
      {"receivedAt without offset", outcome<MessageRow>,
       R"({"id":"m","folder":"f","from":"a","unread":true,"starred":true,"receivedAt":"2024-05-01T12:00:00"})",
       "premature end of input"},
      {"scheduleError empty", outcome<MessageRow>, row_with(R"("scheduleError":{})"), "missing field `code`"},
      {"scheduleError extra member", outcome<MessageRow>,
       row_with(R"("scheduleError":{"code":"c","message":"m","retry":true})"), "ok"},
      {"scheduleError null", outcome<MessageRow>, row_with(R"("scheduleError":null)"), "ok"},
      {"scheduleError a text", outcome<MessageRow>, row_with(R"("scheduleError":"late")"),
       "invalid type: found a string, expected struct ScheduleError"},
      {"other members and the replay mark", outcome<MessageRow>,
       row_with(R"("x":[1,{"y":null}],"__replayed":true,"ID":5)"), "ok"},
      {"row null", outcome<MessageRow>, "null", "invalid type: found null, expected struct MessageRow"},
      {"row as array", outcome<MessageRow>, "[]", "invalid type: found a sequence, expected struct MessageRow"},

      {"list: empty items", outcome<ListResponse>, R"({"items":[]})", "ok"},
      {"list: no items", outcome<ListResponse>, R"({"total":1})", "missing field `items`"},
      {"list: one bad row", outcome<ListResponse>, R"({"items":[)" + row_with(R"("cc":1)") + "]}",
       "invalid type: found an integer, expected a string"},
      {"list: labels null", outcome<ListResponse>, R"({"items":[],"labels":null})",
       "invalid type: found null, expected a sequence"},
      {"list: page null", outcome<ListResponse>, R"({"items":[],"page":null,"counts":null})", "ok"},
      {"list: page empty", outcome<ListResponse>, R"({"items":[],"page":{}})", "missing field `hasMore`"},
      {"list: counts inbox only", outcome<ListResponse>, R"({"items":[],"counts":{"inbox":1}})",
       "missing field `drafts`"},
      {"list: total 5.0", outcome<ListResponse>, R"({"items":[],"total":5.0})",
       "invalid type: found a floating-point number, expected u64"},
      {"list: total null", outcome<ListResponse>, R"({"items":[],"total":null})",
       "invalid type: found null, expected u64"},
      {"list: unread -1", outcome<ListResponse>, R"({"items":[],"unread":-1})",
       "invalid value: found an integer out of range, expected u64"},
      {"limits: no maxCount", outcome<ListResponse>,
       R"({"items":[],"attachmentLimits":{"maxBytes":1,"maxMessageBytes":2}})", "missing field `maxCount`"},
      {"limits: maxCount 2^32", outcome<AttachmentLimits>,
       R"({"maxBytes":1,"maxMessageBytes":2,"maxCount":4294967296})",
       "invalid value: found an integer out of range, expected u32"},
      {"limits: maxBytes -1", outcome<AttachmentLimits>, R"({"maxBytes":-1,"maxMessageBytes":2,"maxCount":1})",
       "invalid value: found an integer out of range, expected u64"},
      {"limits: u64 top", outcome<AttachmentLimits>,
       R"({"maxBytes":18446744073709551615,"maxMessageBytes":0,"maxCount":4294967295})", "ok"},
      {"list null (204)", outcome<ListResponse>, "null", "invalid type: found null, expected struct ListResponse"},
      {"label lacks color", outcome<LabelView>, R"({"id":"l","name":"n"})", "missing field `color`"},

      {"feed: empty page", outcome<ChangesResponse>, R"({"changes":[],"cursor":"c1"})", "ok"},
      {"feed: cursor null", outcome<ChangesResponse>, R"({"changes":[],"cursor":null})",
       "invalid type: found null, expected a string"},
      {"feed: neither", outcome<ChangesResponse>, "{}", "missing field `changes`"},
      {"feed: entry message empty", outcome<ChangesResponse>,
       R"({"changes":[{"id":"m","kind":"upsert","message":{}}],"cursor":"c"})", "missing field `id`"},
      {"feed: entry message null", outcome<ChangesResponse>,
       R"({"changes":[{"id":"m","kind":"delete","message":null}],"cursor":"c"})", "ok"},
      {"feed: entry without kind", outcome<ChangeEntry>, R"({"id":"m"})", "missing field `kind`"},

      {"bulk: done 3", outcome<BulkResult>, R"({"done":3,"failed":[],"__replayed":true})", "ok"},
      {"bulk: no failed", outcome<BulkResult>, R"({"done":3})", "missing field `failed`"},
      {"bulk: done an array", outcome<BulkResult>, R"({"done":["a"],"failed":[]})",
       "invalid type: found a sequence, expected u32"},
      {"bulk: failure lacks message", outcome<BulkResult>, R"({"done":0,"failed":[{"id":"m","code":"c"}]})",
       "missing field `message`"},
  };
  // Here the whole error text is compared, so the wording of the reader's messages is part of what
  // these cases hold fixed.
  for (const auto& c : cases) EXPECT_EQ(c.read(answer(c.input)), c.expected) << c.name;
}

// The table above shows only whether a record reads; this test looks at the values, above all
// those of members the answer left out.
TEST(MessageRecords, ValuesReadAsTheServiceMeantThem) {
  auto bare = MessageRow::deserialize(answer("{" + ROW_BASE + "}"));
  ASSERT_TRUE(bare);
  // fromName and to are plain texts, so their absence reads as an empty text and cannot be told
  // apart from an empty one sent by the service.
  EXPECT_EQ(bare->from_name, "");
  EXPECT_EQ(bare->to, "");
  // These members are optional and stay unset when absent. A newly added optional member needs a
  // place in this list to be covered.
  EXPECT_FALSE(bare->cc || bare->bcc || bare->label || bare->avatar_color || bare->mailbox_id || bare->thread_id ||
               bare->status || bare->scheduled_at || bare->schedule_error || bare->snoozed_until ||
               bare->resurfaced_at || bare->thread_count || bare->thread_has_me);

  auto row = MessageRow::deserialize(
      answer(R"({"id":"m1","folder":"inbox","from":"a@x.test","unread":true,"starred":false,)"
             R"("receivedAt":"2024-05-01T12:00:00+02:00","snoozedUntil":"2024-05-02T08:30:00.250Z",)"
             R"("threadCount":4294967295,"threadHasMe":true,"scheduleError":{"code":"c","message":"m"}})"));
  ASSERT_TRUE(row) << row.error();
  // 12:00 at +02:00 is 10:00 UTC: instants are compared, not the written local times.
  EXPECT_EQ(row->received_at, at("2024-05-01T10:00:00Z"));
  // The fraction .250 must survive as 250 milliseconds on top of the whole second.
  EXPECT_EQ(row->snoozed_until->unix_ms(), at("2024-05-02T08:30:00Z").unix_ms() + 250);
  EXPECT_EQ(row->thread_count, 4294967295u);
  EXPECT_EQ(row->schedule_error, (ScheduleError{"c", "m"}));

  // Every member but items may be missing, and the result must equal a default-constructed list,
  // so a changed default in the struct shows up here.
  auto list = ListResponse::deserialize(answer(R"({"items":[]})"));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, ListResponse{});
  // hasMore is the member a page cannot do without; the other member of PageInfo simply stays
  // unset.
  auto paged = ListResponse::deserialize(answer(R"({"items":[],"page":{"hasMore":true}})"));
  ASSERT_TRUE(paged);
  EXPECT_EQ(paged->page, (PageInfo{std::nullopt, true}));

  // The kind is kept as the text it came as: an unfamiliar word such as "anything" neither fails
  // the entry nor is mapped to another value.
  auto feed = ChangesResponse::deserialize(answer(R"({"changes":[{"id":"m","kind":"anything"}],"cursor":"c"})"));
  ASSERT_TRUE(feed);
  // Absent flags read as false, so a feed that says nothing of them neither announces more pages
  // nor asks for a reset.
  EXPECT_FALSE(feed->has_more || feed->reset);
  EXPECT_EQ(feed->changes.at(0), (ChangeEntry{"m", "anything", std::nullopt}));
}

TEST(MessageRecords, ARepeatedMemberKeepsItsLastValue) {
  // The client parses answers noting repeats; these records never refuse them.
  auto row = MessageRow::deserialize(answer(row_with(R"("subject":"first","subject":"last","unread":false)")));
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->subject, "last");
  EXPECT_FALSE(row->unread);  // ROW_BASE gave true first

  // The rule matters for the cursor, whose value is what a later changes call would send back: "b"
  // must win over "a".
  auto feed = ChangesResponse::deserialize(answer(R"({"changes":[],"cursor":"a","cursor":"b","hasMore":true})"));
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->cursor, "b");

  // Repeats are placed at four depths in one answer: a member of the detail, a member of the row
  // inside it (m2 after the m1 of ROW_BASE), one in an attachment and one in that attachment's
  // verdict. Each level has to keep its last value.
  auto detail = MessageDetail::deserialize(
      answer(row_with(R"("bodyText":"one","bodyText":"two","id":"m2",)"
                      R"("attachments":[{"id":"p","filename":"a","filename":"b","contentType":"t","sizeBytes":1,)"
                      R"("fileSafety":{"kind":"x","kind":"file"}}])")));
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(detail->body_text, "two");
  EXPECT_EQ(detail->row.id, "m2");
  EXPECT_EQ(detail->attachments.at(0).filename, "b");
  EXPECT_EQ(detail->attachments.at(0).file_safety->kind, "file");
}

// A detail carries the row's members at its own level, not in a nested object. The row must
// therefore come out the same whether it is read alone, read among the detail's members or taken
// from a finished detail.
TEST(MessageRecords, FlattenedRowEqualsThePlainOne) {
  const std::string members = R"("cc":"c@x.test","label":"Work","threadId":"t1","threadCount":2)";
  auto plain = MessageRow::deserialize(answer(row_with(members)));
  // The additions are a mix of members that belong to the detail and one that belongs to neither
  // record; none of them may disturb the row.
  auto flattened = MessageRow::deserialize_flattened(
      answer(row_with(std::string(members) + R"(,"bodyHtml":"<p>","thread":null,"attachments":[],"other":1)")));
  ASSERT_TRUE(plain && flattened);
  EXPECT_EQ(*plain, *flattened);
  auto detail = MessageDetail::deserialize(answer(row_with(members)));
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->row, *plain);
  // The row's required members are required of the detail as well, and the error names the first
  // missing one just as a plain row would.
  EXPECT_EQ(outcome<MessageDetail>(answer(R"({"folder":"inbox","bodyText":"x"})")), "missing field `id`");
}

TEST(MessageRecords, AttachmentLimitsSettingRoundTrips) {
  // The two largest values the 64-bit and 32-bit members can hold, 2^64 - 1 and 2^32 - 1. The
  // first is far beyond 2^53, so any step through a double would change it and fail the round
  // trip.
  const AttachmentLimits limits{18446744073709551615u, 7340032, 4294967295u};
  const std::string text = AttachmentLimits::serialize(limits);
  // The text is compared exactly, which fixes the member order and the absence of white space as
  // well as the numbers.
  EXPECT_EQ(text, R"({"maxBytes":18446744073709551615,"maxMessageBytes":7340032,"maxCount":4294967295})");
  auto back = AttachmentLimits::deserialize(answer(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, limits);

  // The matcher is the table the setting's reader shares: those three names, in that order.
  std::vector<std::string_view> names;
  // Collected in the table's own order, so a renamed, added or moved entry fails the comparison
  // below.
  for (const auto& f : AttachmentLimits::field()) names.push_back(f.key);
  EXPECT_EQ(names, (std::vector<std::string_view>{"maxBytes", "maxMessageBytes", "maxCount"}));
  // Read strictly (a repeat refused), as the setting is, through the same table.
  auto strict = kw::json::read_record<AttachmentLimits>(
      answer(R"({"maxBytes":1,"maxBytes":2,"maxMessageBytes":3,"maxCount":4,"other":5})"), "struct AttachmentLimits",
      AttachmentLimits::field(), kw::json::Order::Declared);
  // AttachmentLimits::deserialize would keep the last value; read_record with the same table
  // refuses instead. The repeat can be seen at all because answer() parses with repeats noted, as
  // a json object holds one value per name.
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), "duplicate field `maxBytes`");
}

// A detail around `members` (the row's six required members given).
std::string detail_with(std::string_view members) { return row_with(members); }
// A detail whose one attachment carries `members` beside its required ones.
std::string attachment_with(std::string_view members) {
  // The comma is written only when there are members to follow it, so attachment_with("") gives a
  // valid attachment with just its required members. detail_with has no such allowance.
  return detail_with(fmt::format(R"("attachments":[{{"id":"p1","filename":"a.pdf","contentType":"application/pdf",)"
                                 R"("sizeBytes":10{}{}}}])",
                                 members.empty() ? "" : ",", members));
}

// Covers the nested records of a detail, which may come as objects or as arrays of values in
// declared order. The detail itself is taken only as an object.
TEST(MessageDetailRecords, DetailsFollowTheirRules) {
  // Left open on purpose: the cases append further members and then the closing brace.
  const std::string thread_message =
      R"({"id":"t1","direction":"outbound","from":"a","occurredAt":"2024-05-01T12:00:00Z")";
  // In array form, trailing optional elements may be left off but extra ones are refused.
  // Authentication has 7 elements with summary in sixth place: 6 elements read, 5 fail for want of
  // the summary, and 8 are too many. The length named in an error is not always the number given:
  // a thread message of 3 elements is reported as invalid length 10. An attachment reads with 4
  // elements, its two verdicts left off, and fails with 7.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {detail_with(R"("thread":null,"authentication":null,"safety":null,"bodyExpiredAt":null)"), "ok"},
      {detail_with(R"("attachments":null)"), "invalid type: found null, expected a sequence"},
      {detail_with(R"("authentication":{"spf":"pass"})"), "missing field `summary`"},
      {detail_with(R"("authentication":{"summary":"ok"})"), "ok"},
      {detail_with(R"("authentication":[null,null,null,null,null,"ok"])"), "ok"},
      {detail_with(R"("authentication":[null,null,null,null,"ok"])"),
       "invalid length 5, expected struct Authentication with 7 elements"},
      {detail_with(R"("authentication":[null,null,null,null,null,"ok",null,1])"),
       "invalid length 8, expected fewer elements in array"},
      {detail_with(R"("thread":{"id":"t","subject":"s","messageCount":1,"messages":null})"),
       "invalid type: found null, expected a sequence"},
      {detail_with(R"("thread":["t","s",1,[]])"), "ok"},
      {detail_with(R"("thread":["t","s",1])"), "invalid length 3, expected struct ThreadView with 4 elements"},
      {detail_with(R"("thread":"t")"), "invalid type: found a string, expected struct ThreadView"},
      {detail_with(R"("thread":["t","s",1,[)" + thread_message + R"(,"fromName":null}]])"),
       "invalid type: found null, expected a string"},
      {detail_with(R"("thread":["t","s",1,[{"id":"t1","direction":"d","from":"a"}]])"), "missing field `occurredAt`"},
      {detail_with(R"("thread":["t","s",1,[)" + thread_message + R"(,"cc":"b@x.test"}]])"),
       "invalid type: found a string, expected a sequence"},
      {detail_with(R"("thread":["t","s",1,[["t1","d","a"]]])"),
       "invalid length 10, expected struct ThreadMessage with 16 elements"},
      {attachment_with(""), "ok"},
      {detail_with(R"("attachments":[["p1","a","t",1]])"), "ok"},
      {detail_with(R"("attachments":[["p1","a","t",1,null,null,null]])"),
       "invalid length 7, expected fewer elements in array"},
      {detail_with(R"("attachments":[{"id":"p1","filename":"a","contentType":"t","sizeBytes":1.0}])"),
       "invalid type: found a floating-point number, expected u64"},
      {detail_with(R"("attachments":[{"id":"p1","filename":"a","contentType":"t","sizeBytes":-1}])"),
       "invalid value: found an integer out of range, expected u64"},
      {detail_with(R"("unknownToBoth":{"deep":[1,2]})"), "ok"},
      {"[]", "invalid type: found a sequence, expected struct MessageDetail"},
      {"null", "invalid type: found null, expected struct MessageDetail"},
  };
  // The cases have no names, so the input itself is printed to tell which one failed.
  for (const auto& [input, expected] : cases) EXPECT_EQ(outcome<MessageDetail>(answer(input)), expected) << input;

  // The message already has an occurredAt of 12:00Z from thread_message; the one appended after
  // it, 12:00 at +02:00, replaces it. The expected 10:00Z below therefore checks both the
  // last-value rule and the offset.
  auto detail = MessageDetail::deserialize(answer(detail_with(
      R"("bodyExpiredAt":"2024-05-03T00:00:00-01:00","thread":{"id":"t","subject":"s","messageCount":2,"messages":[)" +
      thread_message + R"(,"occurredAt":"2024-05-01T12:00:00+02:00","cc":["b@x.test"]}]})")));
  ASSERT_TRUE(detail) << detail.error();
  // No attachments member was given: absence means an empty list, whereas the table above shows
  // that null is refused.
  EXPECT_TRUE(detail->attachments.empty());
  // Midnight at -01:00 is 01:00 UTC on the same day.
  EXPECT_EQ(detail->body_expired_at, at("2024-05-03T01:00:00Z"));
  const auto& message = detail->thread->messages.at(0);
  EXPECT_EQ(message.occurred_at, at("2024-05-01T10:00:00Z"));
  EXPECT_EQ(message.cc, (std::vector<std::string>{"b@x.test"}));
  // Defaults of a thread message match those of a row: a missing name is empty and a missing
  // unread flag is false.
  EXPECT_EQ(message.from_name, "");
  EXPECT_FALSE(message.unread);
}

// What a detail whose attachment carries `members` keeps of its verdicts.
struct Verdicts {
  // False when the detail itself failed. The other two are then false as well, so this must be
  // checked to tell a lost detail from verdicts that were merely left out.
  bool read = false;
  // Whether the attachment's safety member survived.
  bool part = false;
  // Whether its fileSafety member survived; the two are kept or dropped independently.
  bool file = false;
};
// Sends the attachment through the full detail reader, not the verdict's own, because the point is
// that a bad verdict does not take the attachment or the detail down with it.
Verdicts verdicts_of(std::string_view members) {
  auto detail = MessageDetail::deserialize(answer(attachment_with(members)));
  if (!detail) return {};
  const auto& a = detail->attachments.at(0);
  return {true, a.safety.has_value(), a.file_safety.has_value()};
}

TEST(MessageDetailRecords, UnreadableVerdictsAreLeftOutAndTheRestReads) {
  struct Case {
    std::string members;
    bool part;
    bool file;
  };
  // An empty object is a valid verdict, since all its members have defaults. One unusable value
  // anywhere inside drops the verdict whole: entries of -1 within archive loses the entire
  // fileSafety, and an href that is a number loses the entire safety. Null is again accepted only
  // where the member is optional, as for archive or a link's host, but not for links. In array
  // form ten elements read and an eleventh drops the verdict. The same pages overflow that is
  // dropped here would fail a row if it were in threadCount.
  const std::vector<Case> cases = {
      {R"("safety":{},"fileSafety":{})", true, true},
      {R"("fileSafety":null)", false, false},
      {R"("fileSafety":"dangerous")", false, false},
      {R"("fileSafety":7)", false, false},
      {R"("fileSafety":["file",true,null,null,null,null,false,false,false,null])", false, true},
      {R"("fileSafety":["file",true,null,null,null,null,false,false,false,null,1])", false, false},
      {R"("fileSafety":{"examined":"yes"})", false, false},
      {R"("fileSafety":{"archive":null})", false, true},
      {R"("fileSafety":{"archive":{"entries":-1}})", false, false},
      {R"("safety":{"pages":4294967296})", false, false},
      {R"("safety":{"pages":4294967295})", true, false},
      {R"("safety":{"links":null})", false, false},
      {R"("safety":{"links":[{"href":"https://x.test","host":null}],"activeContent":["javascript"]})", true, false},
      {R"("safety":{"links":[{"href":1}]})", false, false},
  };
  for (const auto& c : cases) {
    const auto got = verdicts_of(c.members);
    // Required of every case, however broken its verdict is.
    EXPECT_TRUE(got.read) << c.members;
    EXPECT_EQ(got.part, c.part) << c.members;
    EXPECT_EQ(got.file, c.file) << c.members;
  }

  // Presence alone would not show that the numbers arrived, so one kept verdict is checked by
  // value, with pages at the 32-bit maximum.
  auto kept = MessageDetail::deserialize(answer(attachment_with(R"("safety":{"pages":4294967295,"pagesRead":2})")));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->attachments.at(0).safety->pages, 4294967295u);
  EXPECT_EQ(kept->attachments.at(0).safety->pages_read, 2u);

  // The message's own summary: one bad finding drops it whole; a negative position is signed.
  auto dropped = MessageDetail::deserialize(answer(detail_with(R"("safety":{"findings":[{"position":"3"}]})")));
  ASSERT_TRUE(dropped);
  // The position was the text "3": it is not converted to a number, and the summary goes with its
  // finding.
  EXPECT_FALSE(dropped->safety);
  auto summary = MessageDetail::deserialize(answer(
      detail_with(R"("safety":{"level":"warn","findings":[{"code":"link_text_mismatch","position":-4}],"total":3})")));
  ASSERT_TRUE(summary);
  ASSERT_TRUE(summary->safety);
  // Unlike the counts, which are unsigned and reject -1 a few lines below, a position may be
  // negative and keeps its sign.
  EXPECT_EQ(summary->safety->findings.at(0).position, -4);
  EXPECT_EQ(summary->safety->total, 3u);
  // Given a parsed value, the lenient readers return a single optional; with the syntax already
  // dealt with, being unset is the only way left to fail.
  EXPECT_FALSE(MessageSafety::deserialize_lenient(answer(R"({"findings":[{"count":-1}]})")));
  EXPECT_EQ(MessageSafety::deserialize_lenient(answer("{}")), MessageSafety{});
  EXPECT_EQ(PartSafety::deserialize_lenient(answer("{}")), PartSafety{});
  // An empty array reads as the default too, because no element of this record is required.
  EXPECT_EQ(FileSafety::deserialize_lenient(answer("[]")), FileSafety{});
}

using MessageEndpoints = EndpointTest;

// Compares the raw query text, so both the order of the parameters and their escaping are fixed.
TEST_F(MessageEndpoints, ListQueriesAreEncodedInOrder) {
  fake_.on("GET", "/v1/mailbox/messages", fake::json({{"items", json::array()}}));
  struct Case {
    MessageListParams params;
    std::string query;
  };
  // An unset member is left out of the query, but an empty search is set and is sent as "search=".
  // The limit goes out even when the caller gives none, with 50 as its default. Values are
  // form-encoded: "a b&c" becomes "a+b%26c", since a bare ampersand would begin another parameter,
  // and the slash in "c/1" becomes "%2F".
  const std::vector<Case> cases = {
      {{.folder = "inbox"}, "folder=inbox&limit=50"},
      {{.folder = "inbox", .search = "a b&c"}, "folder=inbox&search=a+b%26c&limit=50"},
      {{.folder = "inbox", .search = ""}, "folder=inbox&search=&limit=50"},
      {{.folder = "spam", .search = "x", .label = "Work", .cursor = "c/1", .limit = 7},
       "folder=spam&search=x&label=Work&cursor=c%2F1&limit=7"},
  };
  for (const auto& c : cases) {
    auto page = list_messages(*client_, "tok", c.params);
    ASSERT_TRUE(page) << page.error().message;
    // Taken after each call, so it describes the request of this case and not an earlier one.
    const auto req = fake_.last();
    EXPECT_EQ(req.path, "/v1/mailbox/messages");
    EXPECT_EQ(req.query, c.query);
    EXPECT_EQ(req.header("authorization"), "Bearer tok");
    // A list request only reads, and the client must not mark it with a key meant for repeating
    // writes.
    EXPECT_FALSE(req.header("idempotency-key"));
  }
}

TEST_F(MessageEndpoints, ChangesAndMessageRequests) {
  fake_.on("GET", "/v1/mailbox/changes", fake::json({{"changes", json::array()}, {"cursor", "c2"}}));
  // Without a cursor the parameter is omitted rather than sent empty; the third call below shows
  // that the limit can be omitted too, leaving no query at all. There is no default of 50 here as
  // there is for lists.
  ASSERT_TRUE(changes(*client_, "tok", std::nullopt, 200));
  EXPECT_EQ(fake_.last().query, "limit=200");
  ASSERT_TRUE(changes(*client_, "tok", std::string("c 1"), 200));
  EXPECT_EQ(fake_.last().query, "cursor=c+1&limit=200");
  ASSERT_TRUE(changes(*client_, "tok", std::nullopt, std::nullopt));
  EXPECT_EQ(fake_.last().query, "");

  // The handler answers with the id it received, decoded from the path. If the client escaped the
  // id wrongly, the detail would come back with another id or the route would not match.
  fake_.on("GET", "/v1/mailbox/messages/:id", [](const test::FakeRequest& req) {
    auto body = json::parse(row_with(R"("bodyText":"hi")"));
    body["id"] = req.params.at("id");
    return fake::json(body);
  });
  // The id holds both characters that would break a path: a bare "?" would start the query and a
  // bare "/" would split the segment in two. They must arrive as %3F and %2F.
  auto detail = message(*client_, "tok", "a?b/c");
  ASSERT_TRUE(detail) << detail.error().message;
  EXPECT_EQ(fake_.last().path, "/v1/mailbox/messages/a%3Fb%2Fc");
  EXPECT_EQ(detail->row.id, "a?b/c");
  EXPECT_EQ(detail->body_text, "hi");

  // An empty id never leaves the device.
  const auto sent = fake_.request_count();
  // The request count is taken just before this call, so an unchanged count shows that the refusal
  // happened without asking the service.
  auto empty = message(*client_, "tok", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(fake_.request_count(), sent);
}

// Three ways of failing are kept apart: a success status whose body is not the record, an error
// status with the service's own code, and a body the parser itself refuses.
TEST_F(MessageEndpoints, AnswersThatDoNotReadFailAsUnexpected) {
  // A 204 is a success without a body, which the record reader has to refuse because it expects an
  // object.
  fake_.on("GET", "/v1/mailbox/changes", fake::status(204));
  auto no_body = changes(*client_, "tok", std::nullopt, 200);
  ASSERT_FALSE(no_body);
  EXPECT_EQ(no_body.error().code, "unexpected_response");
  // The message carries the reader's own text, so it tells which record did not fit.
  EXPECT_NE(no_body.error().message.find("expected struct ChangesResponse"), std::string::npos);

  fake_.on("GET", "/v1/mailbox/messages/:id", fake::error(404, "not_found", "Message not found"));
  auto gone = message(*client_, "tok", "m1");
  ASSERT_FALSE(gone);
  // With an error status the code comes from the service's error body and is not replaced by
  // unexpected_response.
  EXPECT_EQ(gone.error().code, "not_found");

  // Nesting deeper than the parser's bound, inside a member no record reads, is refused whole.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  // The list would read without trouble but for the 300 nested arrays under "x", above the bound
  // of 256. Although unknown members are otherwise ignored, the depth is enforced while parsing,
  // before any record sees the value.
  fake_.on("GET", "/v1/mailbox/messages", fake::status(200, R"({"items":[],"x":)" + deep + "}", "application/json"));
  auto nested = list_messages(*client_, "tok", {.folder = "inbox"});
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().code, "unexpected_response");
  EXPECT_NE(nested.error().message.find("nesting deeper than 256 levels"), std::string::npos);
}

}  // namespace
}  // namespace kw::api
