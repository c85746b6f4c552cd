/*
 * Fetches mailbox templates and signatures: each endpoint function builds a GET request with the
 * caller's token, sends it through the ApiClient and returns a decoded record, a list or an error.
 * The record readers are tables that pair a member with its JSON name and are run by the shared
 * json helpers. The detail reader runs two such tables over one object, the summary's and its own.
 * The HTML endpoint uses no reader: it sets its own size limit, checks the status itself and
 * returns the body as text.
 */
#include "mail_api/templates.hpp"

#include <utility>

#include "kw_base/json.hpp"

namespace kw::api {
namespace {

using json::Absent;
using json::Field;
using json::field;

// Declared order, the last of a repeated member kept; the records that allow it also as arrays.
constexpr json::Rules OBJECT_OR_ARRAY{json::Order::Declared, json::Repeated::LastWins, json::Arrays::Positional};
// Arrays are left out here because the detail splits its members over two tables, so a position in
// an array would not say which table it belongs to.
constexpr json::Rules OBJECT_ONLY{json::Order::Declared, json::Repeated::LastWins};

// Shared by the summary and detail readers. The summary may also come as an array, so the order of
// these entries is part of the format and not just a matter of style.
constexpr Field<TemplateSummary> SUMMARY_FIELDS[] = {
    field<&TemplateSummary::id>("id"),
    field<&TemplateSummary::public_id>("publicId"),
    field<&TemplateSummary::name>("name"),
    field<&TemplateSummary::status>("status"),
    field<&TemplateSummary::updated_at>("updatedAt"),
    field<&TemplateSummary::created_by_mailbox>("createdByMailbox"),
};

}  // namespace

Decoded<SignatureRow> SignatureRow::deserialize(const Json& value) {
  static constexpr Field<SignatureRow> fields[] = {
      field<&SignatureRow::address>("address"),
      field<&SignatureRow::name>("name"),
      field<&SignatureRow::html>("html"),
  };
  return json::read_record<SignatureRow>(value, "struct SignatureRow", fields, OBJECT_OR_ARRAY);
}

Decoded<TemplateMaker> TemplateMaker::deserialize(const Json& value) {
  static constexpr Field<TemplateMaker> fields[] = {
      field<&TemplateMaker::id>("id"),
      field<&TemplateMaker::address>("address"),
  };
  return json::read_record<TemplateMaker>(value, "struct TemplateMaker", fields, OBJECT_OR_ARRAY);
}

Decoded<TemplateSummary> TemplateSummary::deserialize(const Json& value) {
  return json::read_record<TemplateSummary>(value, "struct TemplateSummary", SUMMARY_FIELDS, OBJECT_OR_ARRAY);
}

Decoded<TemplateVariables> TemplateVariables::deserialize(const Json& value) {
  // Either list may be left out: `{}` reads as a record with both members at their defaults.
  static constexpr Field<TemplateVariables> fields[] = {
      field<&TemplateVariables::required>("required", Absent::Default),
      field<&TemplateVariables::optional>("optional", Absent::Default),
  };
  return json::read_record<TemplateVariables>(value, "struct TemplateVariables", fields, OBJECT_OR_ARRAY);
}

Decoded<TemplateDetail> TemplateDetail::deserialize(const Json& value) {
  static constexpr Field<TemplateDetail> fields[] = {
      field<&TemplateDetail::subject>("subject", Absent::Default),
      field<&TemplateDetail::preheader>("preheader", Absent::Default),
      field<&TemplateDetail::variables>("variables", Absent::Default),
  };
  // Checked before the first pass, so that a null or an array is reported against TemplateDetail
  // and not against the summary.
  if (!value.is_object()) return std::unexpected(json::type_reason(value, "struct TemplateDetail"));
  // The summary's members stand beside the detail's own in the one object; each reader skips the
  // other's.
  auto summary = json::read_members<TemplateSummary>(value, SUMMARY_FIELDS, OBJECT_ONLY);
  // The summary is read first, so its error wins when both halves are wrong.
  if (!summary) return std::unexpected(std::move(summary.error()));
  // The second pass starts from the decoded summary with the detail's own three members empty. All
  // three may be absent, so an object with only the summary's members still gives a detail.
  return json::read_members<TemplateDetail>(value, fields, OBJECT_ONLY,
                                            TemplateDetail{std::move(*summary), {}, {}, {}});
}

ServiceResult<std::vector<TemplateSummary>> templates(const ApiClient& client, std::string_view token,
                                                      std::stop_token stop) {
  return client.send(client.request(Method::Get, "/mailbox/templates", token), json::read_list<TemplateSummary>, stop);
}

ServiceResult<TemplateDetail> template_detail(const ApiClient& client, std::string_view token, std::string_view id,
                                              std::stop_token stop) {
  return client.send(client.request(Method::Get, fill_path("/mailbox/templates/{}", {id}), token),
                     TemplateDetail::deserialize, stop);
}

ServiceResult<std::string> template_html(const ApiClient& client, std::string_view token, std::string_view id,
                                         std::stop_token stop) {
  auto req = client.request(Method::Get, fill_path("/mailbox/templates/{}/html", {id}), token);
  // This answer does not go through `send`, so the limit has to be put on the request.
  req.max_answer_bytes(JSON_ANSWER_LIMIT);
  auto answer = client.fetch_naming_url(std::move(req), stop);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // An error status arrives here as an ordinary answer. Without this check the body of a 404 would
  // be returned as the template's HTML.
  if (!answer->head.success()) {
    return std::unexpected(ServiceError::from_status(answer->head.status, answer->body, std::nullopt));
  }
  return utf8_lossy(answer->body);
}

ServiceResult<std::vector<SignatureRow>> signatures(const ApiClient& client, std::string_view token,
                                                    std::stop_token stop) {
  return client.send(client.request(Method::Get, "/mailbox/signatures", token), json::read_list<SignatureRow>, stop);
}

}  // namespace kw::api
