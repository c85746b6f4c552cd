// Message templates and signatures of a mailbox: the list of templates, one template's record,
// its HTML source, and the signatures of the mailbox's sending addresses.
//
//   auto listed = api::templates(client, token, stop);          // every status; the caller filters
//   auto detail = api::template_detail(client, token, id, stop);
//   auto html = api::template_html(client, token, id, stop);    // text, never JSON
//
// Records are read by the base library's strict reader in declared order: members match by exact
// name, unknown members are skipped at every depth, a member repeated in one object keeps its
// last value, a required member missing fails with "missing field `x`", a member of the wrong
// JSON type with "invalid type: found <kind>, expected <what>". `SignatureRow`, `TemplateSummary`,
// `TemplateMaker` and `TemplateVariables` may also come as arrays of their members in declared
// order; `TemplateDetail` only as an object. None of these requests carries an idempotency key.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kw_base/time.hpp"
#include "mail_api/client.hpp"

namespace kw::api {

// One signature of a sending address. "struct SignatureRow"; all three required.
struct SignatureRow {
  std::string address;
  std::string name;
  std::string html;

  static Decoded<SignatureRow> deserialize(const nlohmann::json& value);
  bool operator==(const SignatureRow&) const = default;
};

// The mailbox that made a template. "struct TemplateMaker"; both required.
struct TemplateMaker {
  std::string id;
  std::string address;

  static Decoded<TemplateMaker> deserialize(const nlohmann::json& value);
  bool operator==(const TemplateMaker&) const = default;
};

// One template of the list. "struct TemplateSummary"; `updatedAt` (RFC 3339) and
// `createdByMailbox` optional, null counting as absent.
struct TemplateSummary {
  std::string id;
  std::string public_id;
  std::string name;
  std::string status;
  std::optional<time::UtcInstant> updated_at;
  std::optional<TemplateMaker> created_by_mailbox;

  static Decoded<TemplateSummary> deserialize(const nlohmann::json& value);
  bool operator==(const TemplateSummary&) const = default;
};

// The names of a template's variables, in order, repeats kept. "struct TemplateVariables"; each
// list empty when absent, null refused.
struct TemplateVariables {
  std::vector<std::string> required;
  std::vector<std::string> optional;

  static Decoded<TemplateVariables> deserialize(const nlohmann::json& value);
  bool operator==(const TemplateVariables&) const = default;
};

// One template's record: the six members of a summary at the same level as its own three.
// "struct TemplateDetail", an object only; `subject` and `preheader` "" when absent, null refused.
// The record carries no HTML (a member "html" is skipped): that is `template_html`'s.
struct TemplateDetail {
  TemplateSummary summary;
  std::string subject;
  std::string preheader;
  TemplateVariables variables;

  static Decoded<TemplateDetail> deserialize(const nlohmann::json& value);
  bool operator==(const TemplateDetail&) const = default;
};

// ---- Endpoint functions. None trims or checks what it is given; an empty id is refused before
// sending (ServiceError::empty_id).

// GET /mailbox/templates: every template of the mailbox, in the service's order.
ServiceResult<std::vector<TemplateSummary>> templates(const ApiClient& client, std::string_view token,
                                                      std::stop_token stop = {});

// GET /mailbox/templates/{id}.
ServiceResult<TemplateDetail> template_detail(const ApiClient& client, std::string_view token, std::string_view id,
                                              std::stop_token stop = {});

// GET /mailbox/templates/{id}/html: the body as text, read as UTF-8 with every invalid sequence
// replaced by U+FFFD, whatever it holds (a 204 or an empty body is ""). Not `send`: no log line,
// no replay mark, no JSON. A status outside 200 to 299 is `ServiceError::from_status` without the
// Retry-After header (a delay can only come from the error body); a broken request, no answer or
// an unreadable body is `ServiceError::network` with the HTTP client's whole text, its URL
// included. The body is read within JSON_ANSWER_LIMIT.
ServiceResult<std::string> template_html(const ApiClient& client, std::string_view token, std::string_view id,
                                         std::stop_token stop = {});

// GET /mailbox/signatures: every signature, in the service's order.
ServiceResult<std::vector<SignatureRow>> signatures(const ApiClient& client, std::string_view token,
                                                    std::stop_token stop = {});

}  // namespace kw::api
