/*
 * Checks how JSON text becomes the recurring records and goes back to JSON, and what the endpoint
 * functions put on the wire. The first two tests need no service: string builders make a minimal
 * valid object, which is then either read down to an outcome text or read and written again. The
 * last test runs the endpoint functions through the fixture's client against its fake service.
 * There fake_.last() is the newest request, so the checks on a call have to stand before the next
 * call is made.
 */
#include "mail_api/recurring.hpp"

#include <gtest/gtest.h>

#include "endpoint_test.hpp"
#include "fake_service.hpp"

namespace kw::api {
namespace {

using nlohmann::json;
namespace fake = test::fake;

// Takes text through a full round trip: parse, decode as T, then convert the record back to JSON.
// Repeats::Noted lets a member occur twice in the input, which the tests of repeated members
// depend on. When decoding fails the test is marked failed and an empty Json comes back, so the
// caller's later checks still run.
template <class T>
Json written(const std::string& text) {
  auto value = kw::json::parse(text, kw::json::Repeats::Noted);
  EXPECT_TRUE(value) << text;
  auto decoded = T::deserialize(*value);
  EXPECT_TRUE(decoded) << text << ": " << decoded.error();
  return decoded ? Json(*decoded) : Json();
}

// The members a recurring send cannot do without.
const std::string SENDER = R"({"mailboxId":"mb1","address":"a@x.test"})";
// Leaves out the optional subject, so the writer test can see its default.
const std::string TEMPLATE = R"({"id":"t1","name":"Welcome","available":true})";
// A weekly rule without a weekday still reads, because the reader checks members one by one and
// not against each other. The missing weekday also lets the writer test expect null there.
const std::string RULE = R"({"frequency":"weekly","time":"09:00","timezone":"Europe/Oslo","startsOn":"2026-01-05"})";
// Only the kind is needed; afterCount and onDate may be absent.
const std::string END = R"({"kind":"never"})";

// Builds a send from the required members. The text in more is pasted in after the end member, so
// it has to start with a comma, as in ,"runCount":1. Coming last, it can also repeat an earlier
// member and override it. The rule and sender arguments replace those whole objects.
std::string send_with(const std::string& more = "", const std::string& rule = RULE,
                      const std::string& sender = SENDER) {
  return R"({"id":"rs1","name":"Monday","status":"active","sender":)" + sender + R"(,"template":)" + TEMPLATE +
         R"(,"rule":)" + rule + R"(,"end":)" + END + more + "}";
}

// Builds a run from its four required members. As with send_with, more has to be empty or start
// with a comma.
std::string run_with(const std::string& more = "") {
  return R"({"id":"r1","trigger":"schedule","occurrenceAt":"2026-01-05T08:00:00Z","status":"sent")" + more + "}";
}

// Each row names a reader, an input and the exact text expected back: "ok" or the decoding error.
// The error wording is part of what is checked, so changing a message in the readers means
// changing rows here. The rows separate an absent member, which may take a default, from an
// explicit null, which many members refuse.
TEST(RecurringRecords, ReadersFollowTheReadingRules) {
  struct Case {
    std::string name;
    // A plain function pointer lets one table mix record types, since outcome has the same
    // signature for each T it is instantiated with.
    std::string (*read)(const std::string&);
    std::string input;
    std::string expected;
  };
  // Integer rows sit on both sides of a limit: 4294967295 is the largest u32 and reads, 4294967296
  // does not, and likewise 255 and 256 for u8. A number written with a fraction or an exponent
  // counts as floating-point even when its value is whole, so 1.0 and 1e2 are refused as a wrong
  // type and not as out of range. In the positional rows the length in the error is the zero-based
  // place of the first required member without a value: three values fill places 0 to 2, place 3
  // may be absent, so the send fails at 4.
  const std::vector<Case> cases = {
      {"bare send", outcome<RecurringSend>, send_with(), "ok"},
      {"unknown members at every depth", outcome<RecurringSend>,
       send_with(R"(,"x":1,"recipients":[{"email":"b@y","z":[1]}])", RULE, R"({"mailboxId":"m","address":"a","q":{}})"),
       "ok"},
      {"no end", outcome<RecurringSend>,
       R"({"id":"rs1","name":"M","status":"active","sender":)" + SENDER + R"(,"template":)" + TEMPLATE + R"(,"rule":)" +
           RULE + "}",
       "missing field `end`"},
      {"pausedReason null", outcome<RecurringSend>, send_with(R"(,"pausedReason":null)"), "ok"},
      {"displayName null", outcome<RecurringSend>,
       send_with("", RULE, R"({"mailboxId":"m","address":"a","displayName":null})"),
       "invalid type: found null, expected a string"},
      {"runCount at the top", outcome<RecurringSend>, send_with(R"(,"runCount":4294967295)"), "ok"},
      {"runCount beyond", outcome<RecurringSend>, send_with(R"(,"runCount":4294967296)"),
       "invalid value: found an integer out of range, expected u32"},
      {"runCount negative", outcome<RecurringSend>, send_with(R"(,"runCount":-1)"),
       "invalid value: found an integer out of range, expected u32"},
      {"runCount a fraction", outcome<RecurringSend>, send_with(R"(,"runCount":2.5)"),
       "invalid type: found a floating-point number, expected u32"},
      {"runCount null", outcome<RecurringSend>, send_with(R"(,"runCount":null)"),
       "invalid type: found null, expected u32"},
      {"weekday 255", outcome<RecurrenceRule>,
       R"({"frequency":"w","weekday":255,"time":"t","timezone":"z","startsOn":"s"})", "ok"},
      {"weekday 256", outcome<RecurrenceRule>,
       R"({"frequency":"w","weekday":256,"time":"t","timezone":"z","startsOn":"s"})",
       "invalid value: found an integer out of range, expected u8"},
      {"weekday -1", outcome<RecurrenceRule>,
       R"({"frequency":"w","weekday":-1,"time":"t","timezone":"z","startsOn":"s"})",
       "invalid value: found an integer out of range, expected u8"},
      {"weekday 1.0", outcome<RecurrenceRule>,
       R"({"frequency":"w","weekday":1.0,"time":"t","timezone":"z","startsOn":"s"})",
       "invalid type: found a floating-point number, expected u8"},
      {"businessDaysOnly null", outcome<RecurrenceRule>,
       R"({"frequency":"w","time":"t","timezone":"z","startsOn":"s","businessDaysOnly":null})",
       "invalid type: found null, expected a boolean"},
      {"afterCount 1e2", outcome<RecurringEnd>, R"({"kind":"after","afterCount":1e2})",
       "invalid type: found a floating-point number, expected u32"},
      {"variables a list", outcome<RecurringSend>, send_with(R"(,"variables":[])"),
       "invalid type: found a sequence, expected a map"},
      {"variables null", outcome<RecurringSend>, send_with(R"(,"variables":null)"),
       "invalid type: found null, expected a map"},
      {"one bad recipient", outcome<RecurringSend>, send_with(R"(,"recipients":[{"email":"a"},{"name":"b"}])"),
       "missing field `email`"},
      {"upcoming holds a number", outcome<RecurringSend>, send_with(R"(,"upcoming":["x",1])"),
       "invalid type: found an integer, expected a string"},
      {"template without available", outcome<RecurringTemplate>, R"({"id":"t","name":"n"})",
       "missing field `available`"},
      // The positional form: a missing required member is named by its position.
      {"sender as values", outcome<RecurringSender>, R"(["m","a"])", "ok"},
      {"sender as one value", outcome<RecurringSender>, R"(["m"])",
       "invalid length 1, expected struct RecurringSender with 3 elements"},
      {"send as three values", outcome<RecurringSend>, R"(["rs1","n","active"])",
       "invalid length 4, expected struct RecurringSend with 20 elements"},
      {"end with a fourth value", outcome<RecurringEnd>, R"(["never",null,null,1])",
       "invalid length 4, expected fewer elements in array"},
      {"rule as values", outcome<RecurrenceRule>, R"(["weekly",1,"09:00","UTC","2026-01-05"])", "ok"},
      {"send a string", outcome<RecurringSend>, R"("rs1")",
       "invalid type: found a string, expected struct RecurringSend"},
      // Details, runs, previews, deletions and run starts: objects only.
      {"detail without runs", outcome<RecurringSendDetail>, send_with(), "ok"},
      {"detail runs null", outcome<RecurringSendDetail>, send_with(R"(,"runs":null)"),
       "invalid type: found null, expected a sequence"},
      {"detail as an array", outcome<RecurringSendDetail>, "[]",
       "invalid type: found a sequence, expected struct RecurringSendDetail"},
      {"detail with a run lacking status", outcome<RecurringSendDetail>,
       send_with(R"(,"runs":[)" + run_with() + R"(,{"id":"r2","trigger":"t","occurrenceAt":"o"}])"),
       "missing field `status`"},
      {"run count beyond", outcome<RecurringRun>, run_with(R"(,"sentCount":4294967296)"),
       "invalid value: found an integer out of range, expected u32"},
      {"run count fraction", outcome<RecurringRun>, run_with(R"(,"failedCount":2.5)"),
       "invalid type: found a floating-point number, expected u32"},
      {"run as an array", outcome<RecurringRun>, R"(["r1","t","o","s"])",
       "invalid type: found a sequence, expected struct RecurringRun"},
      {"result without status", outcome<RecurringRunResult>, R"({"email":"a"})", "missing field `status`"},
      {"empty preview", outcome<RecurrencePreview>, "{}", "ok"},
      {"preview upcoming with a number", outcome<RecurrencePreview>, R"({"upcoming":[1]})",
       "invalid type: found an integer, expected a string"},
      {"deleted false", outcome<RecurringDeleted>, R"({"deleted":false})", "ok"},
      {"deleted null", outcome<RecurringDeleted>, "null", "invalid type: found null, expected struct RecurringDeleted"},
      {"run started without id", outcome<RecurringRunStarted>, "{}", "missing field `runId`"},
  };
  // EXPECT keeps the loop going after a mismatch, and the row name says which case failed.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.name;

  // An empty list is a valid answer with no records, while null and an object are errors and are
  // not taken as empty.
  EXPECT_EQ(kw::json::read_list<RecurringSend>(json::array()).value(), std::vector<RecurringSend>());
  EXPECT_EQ(kw::json::read_list<RecurringSend>(json(nullptr)).error(), "invalid type: found null, expected a sequence");
  EXPECT_EQ(kw::json::read_list<RecurringSend>(json::object()).error(),
            "invalid type: found a map, expected a sequence");
}

// Shows that the writer leaves no member of a send out. An absent optional value becomes null,
// while lists, maps, counts and plain strings get their empty or zero value, so code using the
// output can index a member without testing for it first.
TEST(RecurringRecords, WritersGiveEveryMemberWithItsDefault) {
  const Json send = written<RecurringSend>(send_with());
  // Counting the members catches one that was added to or dropped from the writer without a check
  // below.
  EXPECT_EQ(send.size(), 20u);
  EXPECT_EQ(send["pausedReason"], nullptr);
  EXPECT_EQ(send["subject"], nullptr);
  EXPECT_EQ(send["variables"], json::object());
  EXPECT_EQ(send["recipients"], json::array());
  EXPECT_EQ(send["upcoming"], json::array());
  EXPECT_EQ(send["runCount"], 0);
  // createdVia and the two timestamps are plain strings, so absence shows as empty text and not as
  // null.
  EXPECT_EQ(send["createdVia"], "");
  EXPECT_EQ(send["createdAt"], "");
  EXPECT_EQ(send["updatedAt"], "");
  // The display name was absent in the input and is written as empty text. An explicit null for it
  // is refused on reading, so null is never the written form either.
  EXPECT_EQ(send["sender"], (json{{"mailboxId", "mb1"}, {"address", "a@x.test"}, {"displayName", ""}}));
  EXPECT_EQ(send["template"], (json{{"id", "t1"}, {"name", "Welcome"}, {"subject", ""}, {"available", true}}));
  EXPECT_EQ(send["rule"]["weekday"], nullptr);
  EXPECT_EQ(send["rule"]["businessDaysOnly"], false);
  EXPECT_EQ(send["end"], (json{{"kind", "never"}, {"afterCount", nullptr}, {"onDate", nullptr}}));
  // These four are optional values, so absence stays visible as null.
  for (const char* key : {"summary", "nextRunAt", "lastRunAt", "lastRunStatus"}) EXPECT_EQ(send[key], nullptr) << key;

  // Variables pass through whatever they hold, a repeat's later value kept at every depth; a
  // repeated member of the send keeps its later value too.
  const Json full = written<RecurringSend>(send_with(
      R"(,"name":"Later","variables":{"n":1,"o":{"p":null,"p":[1,{"q":"r"}]},"s":"t","s":"u"},
         "recipients":[{"email":"b@y","name":null,"contactId":"c1"}],"rule":)" +
      std::string(R"({"frequency":"weekly","weekday":1,"weekday":3,"time":"09:00","timezone":"UTC","startsOn":"s"})")));
  // The builder already wrote the name "Monday"; the repeat comes after it and wins.
  EXPECT_EQ(full["name"], "Later");
  // Comparing the dumped text checks nested content exactly: the inner p goes from null to the
  // list, and s from "t" to "u".
  EXPECT_EQ(full["variables"].dump(), R"({"n":1,"o":{"p":[1,{"q":"r"}]},"s":"u"})");
  EXPECT_EQ(full["recipients"], json::array({{{"email", "b@y"}, {"name", nullptr}, {"contactId", "c1"}}}));
  // Two repeats are at work here: the second rule object replaces the builder's rule, and within
  // it weekday 3 replaces weekday 1.
  EXPECT_EQ(full["rule"]["weekday"], 3);

  // A detail is one flat object: the send's 20 members and its runs.
  const Json detail = written<RecurringSendDetail>(send_with(
      R"(,"send":{"id":"x"},"runs":[)" + run_with(R"(,"results":[{"email":"a","status":"sent","messageId":"m1","x":1},
                                                               {"email":"b","status":"failed","error":"full"},
                                                               {"email":"c","status":"queued"}])") +
      "]"));
  // The input also carried a member called send. It is unknown to the reader, so it is dropped and
  // does not raise the count: 20 members plus runs make 21.
  EXPECT_EQ(detail.size(), 21u);
  EXPECT_FALSE(detail.contains("send"));
  // The id comes from the top level and not from the nested send object, whose id was "x".
  EXPECT_EQ(detail["id"], "rs1");
  // ASSERT stops the test here if the run is missing, because the next lines index into the list.
  ASSERT_EQ(detail["runs"].size(), 1u);
  const Json& run = detail["runs"][0];
  // The four required members, three counts, three optional texts and the results list add up to
  // 11.
  EXPECT_EQ(run.size(), 11u);
  for (const char* key : {"recipientCount", "sentCount", "failedCount"}) EXPECT_EQ(run[key], 0) << key;
  for (const char* key : {"error", "startedAt", "finishedAt"}) EXPECT_EQ(run[key], nullptr) << key;
  // Unlike a run, a result leaves out what it does not have: the queued one has neither messageId
  // nor error, and no null stands in for them. The unknown member x is gone as well.
  EXPECT_EQ(run["results"], (json::array({{{"email", "a"}, {"status", "sent"}, {"messageId", "m1"}},
                                          {{"email", "b"}, {"status", "failed"}, {"error", "full"}},
                                          {{"email", "c"}, {"status", "queued"}}})));
  // Runs and results that were absent are written as empty lists, so a reader can loop over them
  // without a null check.
  EXPECT_EQ(written<RecurringSendDetail>(send_with())["runs"], json::array());
  EXPECT_EQ(written<RecurringRun>(run_with())["results"], json::array());

  // An empty object is a full preview, since none of its members is required.
  EXPECT_EQ(written<RecurrencePreview>("{}"),
            (json{{"problem", nullptr}, {"summary", nullptr}, {"upcoming", json::array()}}));
  EXPECT_EQ(written<RecurringDeleted>(R"({"deleted":false})"), (json{{"deleted", false}}));
  EXPECT_EQ(written<RecurringRunStarted>(R"({"runId":"r9","x":1})"), (json{{"runId", "r9"}}));
}

using RecurringEndpoints = EndpointTest;

// Calls each endpoint function once against prepared answers and checks the method, path, body and
// headers that arrived. Afterwards some routes get unusable answers to show how the functions
// report them.
TEST_F(RecurringEndpoints, RequestsSendTheirBodiesAsGiven) {
  // The same minimal send answers several routes, so one valid record serves reading, creating,
  // updating and skipping.
  const json send = json::parse(send_with());
  // Routes are registered before the first call. A segment starting with a colon matches the id,
  // and a later registration for the same method and path takes the place of the earlier one,
  // which the end of this test uses.
  fake_.on("GET", "/v1/mailbox/recurring-sends", fake::json(json::array()));
  fake_.on("GET", "/v1/mailbox/recurring-sends/:id", fake::json(send));
  fake_.on("POST", "/v1/mailbox/recurring-sends", fake::json(send, 201).replayed());
  fake_.on("PATCH", "/v1/mailbox/recurring-sends/:id", fake::json(send));
  fake_.on("DELETE", "/v1/mailbox/recurring-sends/:id", fake::json({{"deleted", true}}));
  fake_.on("POST", "/v1/mailbox/recurring-sends/preview", fake::json(json::object()));
  fake_.on("POST", "/v1/mailbox/recurring-sends/:id/skip", fake::json(send));
  // A run is answered with 202 and still has a body, from which the run id is read.
  fake_.on("POST", "/v1/mailbox/recurring-sends/:id/run", fake::json({{"runId", "r1"}}, 202));

  EXPECT_EQ(recurring_sends(*client_, "tok").value(), std::vector<RecurringSend>());
  EXPECT_TRUE(recurring_send(*client_, "tok", "3f-2a"));
  // A hyphen needs no encoding in a path, so the id arrives as it was given.
  EXPECT_EQ(fake_.last().path, "/v1/mailbox/recurring-sends/3f-2a");

  EXPECT_TRUE(recurring_preview(*client_, "tok", json{{"time", "09:00"}, {"frequency", "daily"}}));
  // The keys were given as time, then frequency, but nlohmann::json keeps object keys sorted, so
  // the body has frequency first.
  EXPECT_EQ(fake_.last().body, R"({"frequency":"daily","time":"09:00"})");
  EXPECT_EQ(fake_.last().header("content-type"), "application/json");

  // A replayed answer decodes as usual: the replay mark is no member of the record.
  auto made = create_recurring_send(*client_, "tok", json{{"name", "M"}, {"nested", {{"mailboxId", "m"}}}});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->id, "rs1");
  // The body is passed on whole, nested objects included; the function does not rename or drop
  // keys.
  EXPECT_EQ(fake_.last().body, R"({"name":"M","nested":{"mailboxId":"m"}})");

  EXPECT_TRUE(update_recurring_send(*client_, "tok", "ab", json{{"name", "N"}}));
  EXPECT_EQ(fake_.last().method, "PATCH");
  EXPECT_EQ(fake_.last().body, R"({"name":"N"})");

  // The result comes from the answer's body, which is why a deletion needs one.
  EXPECT_TRUE(delete_recurring_send(*client_, "tok", "ab").value().deleted);
  EXPECT_EQ(fake_.last().method, "DELETE");

  // Skip and run carry no body and so no Content-Type.
  EXPECT_TRUE(skip_recurring_send(*client_, "tok", "ab"));
  EXPECT_EQ(fake_.last().path, "/v1/mailbox/recurring-sends/ab/skip");
  EXPECT_EQ(fake_.last().body, "");
  EXPECT_FALSE(fake_.last().header("content-type"));
  EXPECT_EQ(run_recurring_send(*client_, "tok", "ab").value().run_id, "r1");
  EXPECT_EQ(fake_.last().path, "/v1/mailbox/recurring-sends/ab/run");
  EXPECT_EQ(fake_.last().body, "");
  EXPECT_FALSE(fake_.last().header("content-type"));

  // Goes over the requests logged so far, so it has to run before the failing calls below. Even
  // the POST requests that create and run a send carry no idempotency key.
  for (const auto& r : fake_.requests()) {
    EXPECT_EQ(r.header("authorization"), "Bearer tok");
    EXPECT_FALSE(r.header("idempotency-key")) << r.method << " " << r.path;
  }

  // An answer without a body is no record, a deletion included.
  fake_.on("DELETE", "/v1/mailbox/recurring-sends/:id", fake::status(204));
  fake_.on("POST", "/v1/mailbox/recurring-sends/:id/run", fake::status(204));
  // An object in place of the list has a body and is valid JSON, so it gets past the transport and
  // fails in decoding.
  fake_.on("GET", "/v1/mailbox/recurring-sends", fake::json(json::object()));
  // A 204 is a success status, yet there is nothing to build the record from, so the caller gets
  // an error and not a default record.
  EXPECT_EQ(delete_recurring_send(*client_, "tok", "ab").error().code, "unexpected_response");
  EXPECT_EQ(run_recurring_send(*client_, "tok", "ab").error().code, "unexpected_response");
  auto listed = recurring_sends(*client_, "tok");
  ASSERT_FALSE(listed);
  // The message for the user wraps the decoder's own text in brackets, so the same wording appears
  // here as in the read_list checks.
  EXPECT_EQ(listed.error().message,
            "Kestrelwing answered in a way this app does not understand (invalid type: found a map, expected a "
            "sequence).");
}

}  // namespace
}  // namespace kw::api
