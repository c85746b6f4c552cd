/*
 * Reads, writes and manages recurring sends. Decoders turn service answers into records through
 * constant field tables, and the to_json functions write the same records back under the same
 * member names, so a name has to change in both places. The endpoint functions build a request,
 * add the caller's JSON as the body where there is one, and give client.send the decoder for the
 * expected answer. The detail record is special: a send and its runs share one object, so it is
 * read in two passes and written in two steps.
 */
#include "mail_api/recurring.hpp"

#include <utility>

#include "kw_base/json.hpp"

namespace kw::api {
namespace {

using json::Absent;
using json::Field;
using json::field;

// Declared order, the last of a repeated member kept; the send and its parts also as arrays.
constexpr json::Rules OBJECT_OR_ARRAY{json::Order::Declared, json::Repeated::LastWins, json::Arrays::Positional};
// For records that must be objects: runs, their results, previews and the small acknowledgements.
// It also serves the two passes over a send's detail, where members are found by name.
constexpr json::Rules OBJECT_ONLY{json::Order::Declared, json::Repeated::LastWins};

// A weekday: an integer from 0 to 255, written without fraction or exponent.
json::Read<std::uint8_t> read_u8(const Json& v) {
  // nlohmann stores 3.0 and 3e0 as floating point, so they fail this test, while signed and
  // unsigned integers both pass it.
  if (!v.is_number_integer()) return std::unexpected(json::type_reason(v, "u8"));
  // The number is compared in the type it is stored in. 255 fits; 256 is too large; -1 is stored
  // as signed and fails the comparison with zero. The limit is that of the type: whether 9 makes
  // sense as a weekday isn't checked here.
  const bool fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= 255
                                           : v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 255;
  if (!fits) return std::unexpected(json::range_reason("u8"));
  // The value is known to lie between 0 and 255 by now, so neither conversion can change it.
  return static_cast<std::uint8_t>(v.get<std::uint64_t>());
}

// The variables of a send: any object, kept as it came, repeat marks dropped.
json::Read<Json> read_variables(const Json& v) {
  // Arrays, strings and null are refused, while the values inside the object aren't looked at.
  if (!v.is_object()) return std::unexpected(json::type_reason(v, "a map"));
  // The object is kept as raw JSON and written out again by to_json, so marks left in it by the
  // parser would end up in the output as if they were variables.
  return json::without_repeat_marks(v);
}

// Shared by RecurringSend::deserialize and by the detail reader, so a member added here reaches
// both. A send may also come as an array, where position picks the member: a new entry in the
// middle would shift those after it.
constexpr Field<RecurringSend> SEND_FIELDS[] = {
    field<&RecurringSend::id>("id"),
    field<&RecurringSend::name>("name"),
    field<&RecurringSend::status>("status"),
    field<&RecurringSend::paused_reason>("pausedReason"),
    field<&RecurringSend::sender>("sender"),
    field<&RecurringSend::template_>("template"),
    field<&RecurringSend::subject>("subject"),
    field<&RecurringSend::variables, read_variables>("variables", Absent::Default),
    field<&RecurringSend::recipients>("recipients", Absent::Default),
    field<&RecurringSend::rule>("rule"),
    field<&RecurringSend::end>("end"),
    field<&RecurringSend::summary>("summary"),
    field<&RecurringSend::next_run_at>("nextRunAt"),
    field<&RecurringSend::upcoming>("upcoming", Absent::Default),
    field<&RecurringSend::run_count>("runCount", Absent::Default),
    field<&RecurringSend::last_run_at>("lastRunAt"),
    field<&RecurringSend::last_run_status>("lastRunStatus"),
    field<&RecurringSend::created_via>("createdVia", Absent::Default),
    field<&RecurringSend::created_at>("createdAt", Absent::Default),
    field<&RecurringSend::updated_at>("updatedAt", Absent::Default),
};

// Takes the request by value and returns it, so an endpoint can build it, add the body and pass it
// to send in one expression.
Request with_body(Request request, const Json& body) {
  request.json_body(body);
  return request;
}

}  // namespace

Decoded<RecurringSender> RecurringSender::deserialize(const Json& value) {
  // A sender without displayName is accepted with the default name; mailboxId and address have no
  // such fallback.
  static constexpr Field<RecurringSender> fields[] = {
      field<&RecurringSender::mailbox_id>("mailboxId"),
      field<&RecurringSender::address>("address"),
      field<&RecurringSender::display_name>("displayName", Absent::Default),
  };
  return json::read_record<RecurringSender>(value, "struct RecurringSender", fields, OBJECT_OR_ARRAY);
}

Decoded<RecurringTemplate> RecurringTemplate::deserialize(const Json& value) {
  // subject is the one member here with a default. Order matters as in the other tables read with
  // OBJECT_OR_ARRAY: in an array, id comes first and available last.
  static constexpr Field<RecurringTemplate> fields[] = {
      field<&RecurringTemplate::id>("id"),
      field<&RecurringTemplate::name>("name"),
      field<&RecurringTemplate::subject>("subject", Absent::Default),
      field<&RecurringTemplate::available>("available"),
  };
  return json::read_record<RecurringTemplate>(value, "struct RecurringTemplate", fields, OBJECT_OR_ARRAY);
}

Decoded<RecurringRecipient> RecurringRecipient::deserialize(const Json& value) {
  // name and contactId are optional in the record, and to_json writes them as null when they
  // aren't set, so a recipient written here has the same three members either way.
  static constexpr Field<RecurringRecipient> fields[] = {
      field<&RecurringRecipient::email>("email"),
      field<&RecurringRecipient::name>("name"),
      field<&RecurringRecipient::contact_id>("contactId"),
  };
  return json::read_record<RecurringRecipient>(value, "struct RecurringRecipient", fields, OBJECT_OR_ARRAY);
}

Decoded<RecurrenceRule> RecurrenceRule::deserialize(const Json& value) {
  // weekday names read_u8 as its reader to get the range check. It is optional in the record, and
  // nothing here ties it to a particular frequency; the rule is decoded member by member without
  // comparing them.
  static constexpr Field<RecurrenceRule> fields[] = {
      field<&RecurrenceRule::frequency>("frequency"),
      field<&RecurrenceRule::weekday, read_u8>("weekday"),
      field<&RecurrenceRule::time>("time"),
      field<&RecurrenceRule::timezone>("timezone"),
      field<&RecurrenceRule::starts_on>("startsOn"),
      field<&RecurrenceRule::business_days_only>("businessDaysOnly", Absent::Default),
  };
  return json::read_record<RecurrenceRule>(value, "struct RecurrenceRule", fields, OBJECT_OR_ARRAY);
}

Decoded<RecurringEnd> RecurringEnd::deserialize(const Json& value) {
  // kind isn't compared with the other two members, so code that uses the record has to check that
  // the count or date it relies on is present.
  static constexpr Field<RecurringEnd> fields[] = {
      field<&RecurringEnd::kind>("kind"),
      field<&RecurringEnd::after_count>("afterCount"),
      field<&RecurringEnd::on_date>("onDate"),
  };
  return json::read_record<RecurringEnd>(value, "struct RecurringEnd", fields, OBJECT_OR_ARRAY);
}

Decoded<RecurringSend> RecurringSend::deserialize(const Json& value) {
  // Accepts an object or an array of members, in contrast to the detail below, which has to be an
  // object.
  return json::read_record<RecurringSend>(value, "struct RecurringSend", SEND_FIELDS, OBJECT_OR_ARRAY);
}

Decoded<RecurringRunResult> RecurringRunResult::deserialize(const Json& value) {
  // messageId and error may be missing, which matches the writer: it leaves them out when they
  // aren't set.
  static constexpr Field<RecurringRunResult> fields[] = {
      field<&RecurringRunResult::email>("email"),
      field<&RecurringRunResult::status>("status"),
      field<&RecurringRunResult::message_id>("messageId"),
      field<&RecurringRunResult::error>("error"),
  };
  return json::read_record<RecurringRunResult>(value, "struct RecurringRunResult", fields, OBJECT_ONLY);
}

Decoded<RecurringRun> RecurringRun::deserialize(const Json& value) {
  // Missing counts and results take their defaults, so a run that doesn't carry them yet still
  // decodes.
  static constexpr Field<RecurringRun> fields[] = {
      field<&RecurringRun::id>("id"),
      field<&RecurringRun::trigger>("trigger"),
      field<&RecurringRun::occurrence_at>("occurrenceAt"),
      field<&RecurringRun::status>("status"),
      field<&RecurringRun::recipient_count>("recipientCount", Absent::Default),
      field<&RecurringRun::sent_count>("sentCount", Absent::Default),
      field<&RecurringRun::failed_count>("failedCount", Absent::Default),
      field<&RecurringRun::error>("error"),
      field<&RecurringRun::started_at>("startedAt"),
      field<&RecurringRun::finished_at>("finishedAt"),
      field<&RecurringRun::results>("results", Absent::Default),
  };
  return json::read_record<RecurringRun>(value, "struct RecurringRun", fields, OBJECT_ONLY);
}

Decoded<RecurringSendDetail> RecurringSendDetail::deserialize(const Json& value) {
  // Holds just the member that the detail adds; the rest of the object is covered by SEND_FIELDS.
  static constexpr Field<RecurringSendDetail> fields[] = {
      field<&RecurringSendDetail::runs>("runs", Absent::Default),
  };
  // read_members expects an object, so another kind of value is refused first, with a reason that
  // names the detail and not the send.
  if (!value.is_object()) return std::unexpected(json::type_reason(value, "struct RecurringSendDetail"));
  // The send's members stand beside `runs` in the one object; each reader skips the other's.
  auto send = json::read_members<RecurringSend>(value, SEND_FIELDS, OBJECT_ONLY);
  // An error in the send ends the read before runs is looked at.
  if (!send) return std::unexpected(std::move(send.error()));
  // The send already read goes in as the starting record and the second pass fills in runs. If
  // runs is missing, the list stays empty and the send is kept.
  return json::read_members<RecurringSendDetail>(value, fields, OBJECT_ONLY, RecurringSendDetail{std::move(*send), {}});
}

Decoded<RecurrencePreview> RecurrencePreview::deserialize(const Json& value) {
  // A problem with the rule comes back as a member of a decoded preview, so a successful call
  // doesn't mean that the rule was accepted.
  static constexpr Field<RecurrencePreview> fields[] = {
      field<&RecurrencePreview::problem>("problem"),
      field<&RecurrencePreview::summary>("summary"),
      field<&RecurrencePreview::upcoming>("upcoming", Absent::Default),
  };
  return json::read_record<RecurrencePreview>(value, "struct RecurrencePreview", fields, OBJECT_ONLY);
}

Decoded<RecurringDeleted> RecurringDeleted::deserialize(const Json& value) {
  // deleted has no default, so an empty object isn't taken as a confirmation.
  static constexpr Field<RecurringDeleted> fields[] = {field<&RecurringDeleted::deleted>("deleted")};
  return json::read_record<RecurringDeleted>(value, "struct RecurringDeleted", fields, OBJECT_ONLY);
}

Decoded<RecurringRunStarted> RecurringRunStarted::deserialize(const Json& value) {
  // Carries nothing but the id of the run.
  static constexpr Field<RecurringRunStarted> fields[] = {field<&RecurringRunStarted::run_id>("runId")};
  return json::read_record<RecurringRunStarted>(value, "struct RecurringRunStarted", fields, OBJECT_ONLY);
}

// ---- Writers

void to_json(Json& out, const RecurringSender& sender) {
  // nlohmann finds these functions by argument type, which is why a send can put its sender,
  // template, rule and lists straight into its own object.
  out = Json{{"mailboxId", sender.mailbox_id}, {"address", sender.address}, {"displayName", sender.display_name}};
}

void to_json(Json& out, const RecurringTemplate& template_ref) {
  out = Json{{"id", template_ref.id},
             {"name", template_ref.name},
             {"subject", template_ref.subject},
             {"available", template_ref.available}};
}

void to_json(Json& out, const RecurringRecipient& recipient) {
  // or_null keeps the member and writes null when the optional is empty: a recipient with just an
  // address gives {"contactId":null,"email":"...","name":null}, with the names sorted by
  // nlohmann::json.
  out = Json{{"email", recipient.email},
             {"name", json::or_null(recipient.name)},
             {"contactId", json::or_null(recipient.contact_id)}};
}

void to_json(Json& out, const RecurrenceRule& rule) {
  // Both branches for weekday are made Json so that the conditional has one type: 3 is written as
  // the number 3, no weekday as null.
  out = Json{{"frequency", rule.frequency},
             {"weekday", rule.weekday ? Json(static_cast<unsigned>(*rule.weekday)) : Json(nullptr)},
             {"time", rule.time},
             {"timezone", rule.timezone},
             {"startsOn", rule.starts_on},
             {"businessDaysOnly", rule.business_days_only}};
}

void to_json(Json& out, const RecurringEnd& end) {
  // Both afterCount and onDate are written whatever the kind, with null for the one that isn't
  // set.
  out =
      Json{{"kind", end.kind}, {"afterCount", json::or_null(end.after_count)}, {"onDate", json::or_null(end.on_date)}};
}

void to_json(Json& out, const RecurringSend& send) {
  // Mirrors SEND_FIELDS member by member. Optionals become null instead of disappearing, so the
  // written object has the same members for a new send as for one that has already run.
  out = Json{{"id", send.id},
             {"name", send.name},
             {"status", send.status},
             {"pausedReason", json::or_null(send.paused_reason)},
             {"sender", send.sender},
             {"template", send.template_},
             {"subject", json::or_null(send.subject)},
             {"variables", send.variables},
             {"recipients", send.recipients},
             {"rule", send.rule},
             {"end", send.end},
             {"summary", json::or_null(send.summary)},
             {"nextRunAt", json::or_null(send.next_run_at)},
             {"upcoming", send.upcoming},
             {"runCount", send.run_count},
             {"lastRunAt", json::or_null(send.last_run_at)},
             {"lastRunStatus", json::or_null(send.last_run_status)},
             {"createdVia", send.created_via},
             {"createdAt", send.created_at},
             {"updatedAt", send.updated_at}};
}

void to_json(Json& out, const RecurringRunResult& result) {
  out = Json{{"email", result.email}, {"status", result.status}};
  // Unlike the optionals of the other records, these two are left out when empty. A result with
  // neither is written with email and status alone.
  if (result.message_id) out["messageId"] = *result.message_id;
  if (result.error) out["error"] = *result.error;
}

void to_json(Json& out, const RecurringRun& run) {
  // error, startedAt and finishedAt are written as null until they are set; the results go through
  // the writer above, which leaves its empty members out.
  out = Json{{"id", run.id},
             {"trigger", run.trigger},
             {"occurrenceAt", run.occurrence_at},
             {"status", run.status},
             {"recipientCount", run.recipient_count},
             {"sentCount", run.sent_count},
             {"failedCount", run.failed_count},
             {"error", json::or_null(run.error)},
             {"startedAt", json::or_null(run.started_at)},
             {"finishedAt", json::or_null(run.finished_at)},
             {"results", run.results}};
}

void to_json(Json& out, const RecurringSendDetail& detail) {
  // This call assigns the whole of out, so it must come first; runs added before it would be lost.
  // The outcome is one flat object, the shape that RecurringSendDetail::deserialize reads.
  to_json(out, detail.send);
  out["runs"] = detail.runs;
}

void to_json(Json& out, const RecurrencePreview& preview) {
  // upcoming is written even when empty, as an array, while the two optionals become null.
  out = Json{{"problem", json::or_null(preview.problem)},
             {"summary", json::or_null(preview.summary)},
             {"upcoming", preview.upcoming}};
}

// A single pair whose first element is a string is taken as an object, so this gives
// {"deleted":true} and not an array.
void to_json(Json& out, const RecurringDeleted& deleted) { out = Json{{"deleted", deleted.deleted}}; }

void to_json(Json& out, const RecurringRunStarted& started) { out = Json{{"runId", started.run_id}}; }

// ---- Endpoints

ServiceResult<std::vector<RecurringSend>> recurring_sends(const ApiClient& client, std::string_view token,
                                                          std::stop_token stop) {
  // The answer is a bare list of sends, so it is decoded with read_list and not with a record of
  // its own.
  return client.send(client.request(Method::Get, "/mailbox/recurring-sends", token), json::read_list<RecurringSend>,
                     stop);
}

ServiceResult<RecurringSendDetail> recurring_send(const ApiClient& client, std::string_view token, std::string_view id,
                                                  std::stop_token stop) {
  // The one endpoint here that also returns runs; the list and the calls that change a send return
  // RecurringSend without them.
  return client.send(client.request(Method::Get, fill_path("/mailbox/recurring-sends/{}", {id}), token),
                     RecurringSendDetail::deserialize, stop);
}

ServiceResult<RecurrencePreview> recurring_preview(const ApiClient& client, std::string_view token, const Json& rule,
                                                   std::stop_token stop) {
  // The rule is sent as the caller's raw JSON, without passing through RecurrenceRule, so nothing
  // is checked or filled in before the request goes out.
  return client.send(with_body(client.request(Method::Post, "/mailbox/recurring-sends/preview", token), rule),
                     RecurrencePreview::deserialize, stop);
}

ServiceResult<RecurringSend> create_recurring_send(const ApiClient& client, std::string_view token, const Json& input,
                                                   std::stop_token stop) {
  // The input is raw JSON as well. The answer is the stored send, so the caller should take the id
  // and other members from it and not from the input.
  return client.send(with_body(client.request(Method::Post, "/mailbox/recurring-sends", token), input),
                     RecurringSend::deserialize, stop);
}

ServiceResult<RecurringSend> update_recurring_send(const ApiClient& client, std::string_view token, std::string_view id,
                                                   const Json& patch, std::stop_token stop) {
  // The patch is forwarded as it stands: a member set to null is sent as null, and one that is
  // missing isn't added.
  return client.send(
      with_body(client.request(Method::Patch, fill_path("/mailbox/recurring-sends/{}", {id}), token), patch),
      RecurringSend::deserialize, stop);
}

ServiceResult<RecurringDeleted> delete_recurring_send(const ApiClient& client, std::string_view token,
                                                      std::string_view id, std::stop_token stop) {
  // The answer is decoded, not just its status, so a reply without deleted is reported as an
  // error.
  return client.send(client.request(Method::Delete, fill_path("/mailbox/recurring-sends/{}", {id}), token),
                     RecurringDeleted::deserialize, stop);
}

ServiceResult<RecurringSend> skip_recurring_send(const ApiClient& client, std::string_view token, std::string_view id,
                                                 std::stop_token stop) {
  // Has no body; the id in the path says which send is meant. The send that comes back replaces
  // the caller's copy, whose next run time may be out of date.
  return client.send(client.request(Method::Post, fill_path("/mailbox/recurring-sends/{}/skip", {id}), token),
                     RecurringSend::deserialize, stop);
}

ServiceResult<RecurringRunStarted> run_recurring_send(const ApiClient& client, std::string_view token,
                                                      std::string_view id, std::stop_token stop) {
  // Success means that a run id came back, not that the messages went out. The run's status and
  // results are read from the runs of recurring_send.
  return client.send(client.request(Method::Post, fill_path("/mailbox/recurring-sends/{}/run", {id}), token),
                     RecurringRunStarted::deserialize, stop);
}

}  // namespace kw::api
