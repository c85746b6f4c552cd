// Recurring sends: messages the service sends again and again from a template on a recurrence
// rule. The service keeps, schedules and runs them; these are its records and the eight
// requests under /mailbox/recurring-sends.
//
//   auto sends = api::recurring_sends(client, token, stop);
//   auto made = api::create_recurring_send(client, token, input, stop);   // input: a JSON object
//
// The records are the service's, passed on unread: texts (times, statuses, kinds) stay as sent.
// They are read by the base library's strict reader in declared order: unknown members skipped at
// every depth, a member repeated in one object keeping its last value, "missing field `x`" for a
// required one, "invalid type: found <kind>, expected <what>" for a wrong JSON type, "invalid
// value: found an integer out of range, expected u32" (u8) for a count out of range. A recurring
// send and its five parts may also come as arrays of their members in declared order; inside a
// detail, and for the records of a detail, preview, deletion and run, only objects are read.
//
// Writers (`to_json`) give the front end every member under its own key, none as null, defaults
// taken while reading as their values; a run result leaves out `messageId` and `error` when
// absent. None of these requests carries an idempotency key.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mail_api/client.hpp"

namespace kw::api {

// The sending mailbox. "struct RecurringSender"; displayName "" when absent, null refused.
struct RecurringSender {
  std::string mailbox_id;
  std::string address;
  std::string display_name;

  static Decoded<RecurringSender> deserialize(const nlohmann::json& value);
  bool operator==(const RecurringSender&) const = default;
};

// The template it sends. "struct RecurringTemplate"; subject "" when absent, null refused.
struct RecurringTemplate {
  std::string id;
  std::string name;
  std::string subject;
  bool available = false;

  static Decoded<RecurringTemplate> deserialize(const nlohmann::json& value);
  bool operator==(const RecurringTemplate&) const = default;
};

// One recipient. "struct RecurringRecipient".
struct RecurringRecipient {
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> contact_id;

  static Decoded<RecurringRecipient> deserialize(const nlohmann::json& value);
  bool operator==(const RecurringRecipient&) const = default;
};

// When it sends. "struct RecurrenceRule"; weekday 0 to 255 or none; businessDaysOnly false when
// absent, null refused.
struct RecurrenceRule {
  std::string frequency;
  std::optional<std::uint8_t> weekday;
  std::string time;
  std::string timezone;
  std::string starts_on;
  bool business_days_only = false;

  static Decoded<RecurrenceRule> deserialize(const nlohmann::json& value);
  bool operator==(const RecurrenceRule&) const = default;
};

// When it stops. "struct RecurringEnd".
struct RecurringEnd {
  std::string kind;
  std::optional<std::uint32_t> after_count;
  std::optional<std::string> on_date;

  static Decoded<RecurringEnd> deserialize(const nlohmann::json& value);
  bool operator==(const RecurringEnd&) const = default;
};

// One recurring send, 20 members. "struct RecurringSend". `variables` is any JSON object, passed
// through as it came (without the reader's repeat marks, so it can be written); {} when absent.
struct RecurringSend {
  std::string id;
  std::string name;
  std::string status;
  std::optional<std::string> paused_reason;
  RecurringSender sender;
  RecurringTemplate template_;
  std::optional<std::string> subject;
  nlohmann::json variables = nlohmann::json::object();
  std::vector<RecurringRecipient> recipients;
  RecurrenceRule rule;
  RecurringEnd end;
  std::optional<std::string> summary;
  std::optional<std::string> next_run_at;
  std::vector<std::string> upcoming;
  std::uint32_t run_count = 0;
  std::optional<std::string> last_run_at;
  std::optional<std::string> last_run_status;
  std::string created_via;
  std::string created_at;
  std::string updated_at;

  static Decoded<RecurringSend> deserialize(const nlohmann::json& value);
  bool operator==(const RecurringSend&) const = default;
};

// The outcome of a run for one recipient. "struct RecurringRunResult".
struct RecurringRunResult {
  std::string email;
  std::string status;
  std::optional<std::string> message_id;
  std::optional<std::string> error;

  static Decoded<RecurringRunResult> deserialize(const nlohmann::json& value);
  bool operator==(const RecurringRunResult&) const = default;
};

// One run. "struct RecurringRun"; the three counts 0 when absent.
struct RecurringRun {
  std::string id;
  std::string trigger;
  std::string occurrence_at;
  std::string status;
  std::uint32_t recipient_count = 0;
  std::uint32_t sent_count = 0;
  std::uint32_t failed_count = 0;
  std::optional<std::string> error;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::vector<RecurringRunResult> results;

  static Decoded<RecurringRun> deserialize(const nlohmann::json& value);
  bool operator==(const RecurringRun&) const = default;
};

// A recurring send with its runs: one object holding the send's 20 members and `runs` side by
// side (read and written flat). "struct RecurringSendDetail"; runs [] when absent, null refused.
struct RecurringSendDetail {
  RecurringSend send;
  std::vector<RecurringRun> runs;

  static Decoded<RecurringSendDetail> deserialize(const nlohmann::json& value);
  bool operator==(const RecurringSendDetail&) const = default;
};

// What a rule would do. "struct RecurrencePreview".
struct RecurrencePreview {
  std::optional<std::string> problem;
  std::optional<std::string> summary;
  std::vector<std::string> upcoming;

  static Decoded<RecurrencePreview> deserialize(const nlohmann::json& value);
  bool operator==(const RecurrencePreview&) const = default;
};

// "struct RecurringDeleted": `deleted` required, handed on as it is (false included).
struct RecurringDeleted {
  bool deleted = false;

  static Decoded<RecurringDeleted> deserialize(const nlohmann::json& value);
  bool operator==(const RecurringDeleted&) const = default;
};

// "struct RecurringRunStarted".
struct RecurringRunStarted {
  std::string run_id;

  static Decoded<RecurringRunStarted> deserialize(const nlohmann::json& value);
  bool operator==(const RecurringRunStarted&) const = default;
};

void to_json(nlohmann::json& out, const RecurringSender& sender);
void to_json(nlohmann::json& out, const RecurringTemplate& template_ref);
void to_json(nlohmann::json& out, const RecurringRecipient& recipient);
void to_json(nlohmann::json& out, const RecurrenceRule& rule);
void to_json(nlohmann::json& out, const RecurringEnd& end);
void to_json(nlohmann::json& out, const RecurringSend& send);
void to_json(nlohmann::json& out, const RecurringRunResult& result);
void to_json(nlohmann::json& out, const RecurringRun& run);
// The send's 20 members and `runs` in one object.
void to_json(nlohmann::json& out, const RecurringSendDetail& detail);
void to_json(nlohmann::json& out, const RecurrencePreview& preview);
void to_json(nlohmann::json& out, const RecurringDeleted& deleted);
void to_json(nlohmann::json& out, const RecurringRunStarted& started);

// ---- Endpoint functions. Ids go into the path as one encoded segment (an empty one refused
// before sending); bodies are the given JSON written compactly, keys in byte order, with
// Content-Type application/json. None checks or changes what it is given: the caller checks the
// id and removes what must not be sent. 204 or an empty body reads as null, which no record
// accepts ("unexpected_response").

// GET /mailbox/recurring-sends.
ServiceResult<std::vector<RecurringSend>> recurring_sends(const ApiClient& client, std::string_view token,
                                                          std::stop_token stop = {});
// GET /mailbox/recurring-sends/{id}.
ServiceResult<RecurringSendDetail> recurring_send(const ApiClient& client, std::string_view token, std::string_view id,
                                                  std::stop_token stop = {});
// POST /mailbox/recurring-sends/preview, the rule itself as the body.
ServiceResult<RecurrencePreview> recurring_preview(const ApiClient& client, std::string_view token,
                                                   const nlohmann::json& rule, std::stop_token stop = {});
// POST /mailbox/recurring-sends, the new send as the body.
ServiceResult<RecurringSend> create_recurring_send(const ApiClient& client, std::string_view token,
                                                   const nlohmann::json& input, std::stop_token stop = {});
// PATCH /mailbox/recurring-sends/{id}, the change as the body.
ServiceResult<RecurringSend> update_recurring_send(const ApiClient& client, std::string_view token, std::string_view id,
                                                   const nlohmann::json& patch, std::stop_token stop = {});
// DELETE /mailbox/recurring-sends/{id}.
ServiceResult<RecurringDeleted> delete_recurring_send(const ApiClient& client, std::string_view token,
                                                      std::string_view id, std::stop_token stop = {});
// POST /mailbox/recurring-sends/{id}/skip, no body and no Content-Type.
ServiceResult<RecurringSend> skip_recurring_send(const ApiClient& client, std::string_view token, std::string_view id,
                                                 std::stop_token stop = {});
// POST /mailbox/recurring-sends/{id}/run, no body and no Content-Type.
ServiceResult<RecurringRunStarted> run_recurring_send(const ApiClient& client, std::string_view token,
                                                      std::string_view id, std::stop_token stop = {});

}  // namespace kw::api
