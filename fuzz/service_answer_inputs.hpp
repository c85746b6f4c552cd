// How the service-answer fuzz target turns fuzz bytes into calls of the decoders of what the
// mailbox service sends, shared with the unit test that replays its corpus
// (fuzz/corpus/service_answer). The first byte picks the decoder, the rest is its input; each run
// checks what must hold of any answer and gives the first rule broken ("" when none). An exception
// escapes: the fuzzer reports it as a crash, the replay test as a failure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kw_base/error.hpp"
#include "kw_base/json.hpp"
#include "kw_base/time.hpp"
#include "mail_api/accounts.hpp"
#include "mail_api/messages.hpp"
#include "mail_api/service_error.hpp"
#include "mail_core/rpc.hpp"
#include "reading/reading.hpp"

namespace kw::fuzz {

// The value without the marks of repeated names that a noting parse adds (members whose names
// are not UTF-8: a parsed text cannot give them).
inline nlohmann::json without_repeat_marks(const nlohmann::json& value) {
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(without_repeat_marks(element));
    return out;
  }
  if (!value.is_object()) return value;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, member] : value.items()) {
    if (!name.empty() && static_cast<unsigned char>(name[0]) == 0xFF) continue;
    out[name] = without_repeat_marks(member);
  }
  return out;
}

// Both parses agree: the same value (marks aside) or the same refusal.
inline std::string check_parse(std::string_view text) {
  const auto plain = json::parse(text);
  const auto noted = json::parse(text, json::Repeats::Noted);
  if (plain.has_value() != noted.has_value()) return "the two parses disagree on whether the text is JSON";
  if (!plain) return plain.error() == noted.error() ? "" : "the two parses refuse with different texts";
  if (plain->dump() != without_repeat_marks(*noted).dump()) return "the noting parse gives another value";
  return "";
}

// A record reader on the body as the client hands it over (parsed with repeats noted): a record
// or a reason, never an exception.
template <class Record>
std::string check_record(std::string_view body) {
  const auto parsed = json::parse(body, json::Repeats::Noted);
  if (!parsed) return "";
  const auto decoded = Record::deserialize(*parsed);
  if (!decoded && decoded.error().empty()) return "a refused record without a reason";
  return "";
}

// A message detail: besides reading or refusing, its row is the one the row's own reader gives
// on the row's members alone, its lenient verdicts never decide whether it reads, and its stored
// text reads back as the same detail.
inline std::string check_message_detail(std::string_view body) {
  const auto parsed = json::parse(body, json::Repeats::Noted);
  if (!parsed) return "";
  const auto detail = api::MessageDetail::deserialize(*parsed);
  if (!detail && detail.error().empty()) return "a refused record without a reason";
  if (!parsed->is_object()) return "";
  static constexpr std::string_view row_members[] = {"id",           "folder",      "from",          "fromName",
                                                     "to",           "cc",          "bcc",           "subject",
                                                     "snippet",      "label",       "avatarColor",   "unread",
                                                     "starred",      "receivedAt",  "mailboxId",     "threadId",
                                                     "status",       "scheduledAt", "scheduleError", "snoozedUntil",
                                                     "resurfacedAt", "threadCount", "threadHasMe"};
  nlohmann::json row_only = nlohmann::json::object();
  for (const auto name : row_members) {
    if (const auto* v = json::member(*parsed, name)) row_only[std::string(name)] = *v;
  }
  const auto row = api::MessageRow::deserialize(row_only);
  if (detail && (!row || *row != detail->row)) return "the detail's row differs from the row read alone";
  if (detail) {
    std::string stored;
    if (!reading::write_detail_json(stored, *detail)) return "a detail that read has no stored text";
    if (api::MessageDetail::deserialize_text(stored) != detail) return "the stored text reads back as another detail";
  }
  nlohmann::json unsafe = *parsed;
  unsafe["safety"] = "not a verdict";
  if (const auto attachments = unsafe.find("attachments"); attachments != unsafe.end() && attachments->is_array()) {
    for (auto& a : *attachments) {
      if (a.is_object()) a["fileSafety"] = 0, a["safety"] = nullptr;
    }
  }
  const auto without = api::MessageDetail::deserialize(unsafe);
  if (without.has_value() != detail.has_value()) return "a lenient verdict decided whether the detail reads";
  if (without && (without->safety || without->row != detail->row)) return "an unreadable verdict was kept";
  return "";
}

// Attachment limits that read write a setting that reads back as the same limits.
inline std::string check_attachment_limits(std::string_view body) {
  const auto parsed = json::parse(body, json::Repeats::Noted);
  if (!parsed) return "";
  const auto limits = api::AttachmentLimits::deserialize(*parsed);
  if (!limits) return limits.error().empty() ? "a refused record without a reason" : "";
  const auto again = json::parse(api::AttachmentLimits::serialize(*limits));
  if (!again) return "the setting's text is not JSON";
  const auto back = api::AttachmentLimits::deserialize(*again);
  return back && *back == *limits ? "" : "the setting does not read back as the same limits";
}

// An error answer: "<Retry-After value>\n<body>", the status in the two bytes before.
inline std::string check_error_answer(std::uint16_t status, std::string_view input) {
  const auto line_end = input.find('\n');
  const std::string_view header = input.substr(0, line_end);
  const std::string_view body = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
  const auto e = api::ServiceError::from_status(status, body, api::parse_retry_after(header));
  if (e.status != status) return "the status is not kept";
  if (e.code.empty() || e.message.empty()) return "an error without code or message";
  if (e.retry_after_ms && *e.retry_after_ms > time::MAX_SERVICE_DELAY_MS) return "a delay past the longest";
  // What the page receives must be writable as JSON text.
  (void)error::envelope(e.to_api_error()).dump();
  return "";
}

inline std::string check_retry_after(std::string_view value) {
  const auto ms = api::parse_retry_after(value);
  return ms && *ms > time::MAX_SERVICE_DELAY_MS ? "a delay past the longest" : "";
}

// A time text that reads gives an instant within years 0000 to 9999 in UTC (an offset or a leap
// second that carries it past either end is refused), which writes back and reads again the same.
inline std::string check_rfc3339(std::string_view text) {
  const auto instant = time::parse_rfc3339(text);
  if (!instant) return instant.error().code == "data" ? "" : "a refusal that is not a data error";
  if (instant->nanos >= 1'000'000'000) return "a fraction of a second past one second";
  const auto ms = time::parse_rfc3339_ms(text);
  if (!ms || *ms != instant->unix_ms()) return "the milliseconds reading disagrees";
  constexpr std::int64_t year_0000 = -62'167'219'200;   // 0000-01-01T00:00:00Z
  constexpr std::int64_t year_10000 = 253'402'300'800;  // 10000-01-01T00:00:00Z
  if (instant->seconds < year_0000 || instant->seconds >= year_10000) return "a time outside years 0000 to 9999";
  const std::string written = time::rfc3339_text(*instant);
  const auto again = time::parse_rfc3339(written);
  if (!again || *again != *instant) return fmt::format("{} does not read back as itself", written);
  return "";
}

inline std::string decode_service_answer(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return "";
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  using Check = std::string (*)(std::string_view);
  static constexpr std::array<Check, 20> checks = {
      check_parse,
      [](std::string_view in) {
        if (in.size() < 2) return std::string();
        const auto status =
            static_cast<std::uint16_t>(static_cast<unsigned char>(in[0]) << 8 | static_cast<unsigned char>(in[1]));
        return check_error_answer(status, in.substr(2));
      },
      check_retry_after,
      check_rfc3339,
      check_record<api::LoginMailbox>,
      check_record<api::DeviceRef>,
      check_record<api::LoginResponse>,
      check_record<api::OperatorLogin>,
      check_record<api::OperatorMailboxes>,
      check_record<api::GoogleAppSession>,
      check_record<api::SignInAnswer>,
      check_record<api::DevicesResponse>,
      check_record<api::PushRegistration>,
      check_record<api::MessageRow>,
      check_record<api::ListResponse>,
      check_record<api::ChangesResponse>,
      check_record<api::BulkResult>,
      check_message_detail,
      check_record<api::AttachmentView>,
      check_attachment_limits,
  };
  return checks[data[0] % checks.size()](rest);
}

}  // namespace kw::fuzz
