/*
 * Reads, writes and requests the workspace's audiences, contacts and companies, and passes other
 * workspace requests through. Each record has a table of fields, which its deserialize hands to
 * one shared set of rules, and a to_json overload that writes the same keys back, so a key changed
 * in one has to change in the other. The request functions build a request from the client, add
 * the query, and give send the deserialize function that turns the answer into a record.
 * workspace_request stands apart: it decodes nothing and returns the status, the body and a few
 * headers.
 */
#include "mail_api/directory.hpp"

#include <span>
#include <utility>

#include "kw_base/json.hpp"
#include "kw_base/utf8.hpp"

namespace kw::api {
namespace {

using kw::json::Absent;
using kw::json::Field;
using kw::json::field;
using nlohmann::json;

// The workspace's records: declared order, the last of a repeated member kept, and the array of
// members in declared order read like the object.
constexpr kw::json::Rules DIRECTORY_RULES{kw::json::Order::Declared, kw::json::Repeated::LastWins,
                                          kw::json::Arrays::Positional};

// Keeps DIRECTORY_RULES in one place for the records read through it. T has to be named at the
// call, as in read<WsContact>(...), because the compiler can't deduce it from a plain array that
// still has to convert to a span.
template <class T>
Decoded<T> read(const json& value, std::string_view record, std::span<const Field<T>> fields) {
  return kw::json::read_record(value, record, fields, DIRECTORY_RULES);
}

// Kept outside WsCompany::deserialize because CompanyDetail::deserialize reads its company part
// with the same table. The order of the entries is part of the format: in the array form id is
// item 0, name item 1 and domain item 2, so a member inserted in the middle shifts those after it.
constexpr Field<WsCompany> COMPANY_FIELDS[] = {
    field<&WsCompany::id>("id"),
    field<&WsCompany::name>("name"),
    field<&WsCompany::domain>("domain", Absent::Default),
    field<&WsCompany::mono>("mono", Absent::Default),
    field<&WsCompany::color>("color", Absent::Default),
    field<&WsCompany::logo>("logo"),
    field<&WsCompany::status>("status", Absent::Default),
    field<&WsCompany::category>("category"),
    field<&WsCompany::city>("city"),
    field<&WsCompany::country>("country"),
    field<&WsCompany::what>("what"),
    field<&WsCompany::team_size>("teamSize"),
    field<&WsCompany::founded>("founded"),
    field<&WsCompany::contact_email>("contactEmail"),
    field<&WsCompany::contact_phone>("contactPhone"),
    field<&WsCompany::people_count>("peopleCount", Absent::Default),
};

// An unset time becomes JSON null, so the key that holds it is still written.
json optional_time(const std::optional<time::UtcInstant>& t) { return t ? json(time::rfc3339_text(*t)) : json(); }

// The search text of a query: trimmed of Unicode white space, none when nothing is left.
std::optional<std::string> search_text(const std::optional<std::string>& q) {
  // An unset query and a blank one give the same result: " ann " becomes "ann", while "   "
  // becomes none. The trimmed view points into the caller's string, so the result is a copy of its
  // own.
  if (!q) return std::nullopt;
  const std::string_view trimmed = utf8::trim_white_space(*q);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// True for bytes 0x00 to 0x1F and for 0x7F. The cast to unsigned char matters where char is
// signed: the UTF-8 byte 0xC3 would be -61 there, below 0x20, and ordinary accented text would
// count as control characters.
bool has_control_character(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// Gives the caller a string of its own, so the result can outlive the answer head it came from. A
// header that yields no value stays none, which keeps it apart from an empty one.
std::optional<std::string> text_header(const AnswerHead& head, std::string_view name) {
  const auto value = head.text_header(name);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

}  // namespace

// ---- Reading

Decoded<AudienceRef> AudienceRef::deserialize(const json& value) {
  // The entries are in positional order as well: in the array form id is item 0, name item 1 and
  // color item 2. Add new members at the end, or arrays written in the old order are read into the
  // wrong members.
  static constexpr Field<AudienceRef> fields[] = {
      field<&AudienceRef::id>("id"),
      field<&AudienceRef::name>("name"),
      field<&AudienceRef::color>("color", Absent::Default),
  };
  return read<AudienceRef>(value, "struct AudienceRef", fields);
}

Decoded<ContactCompanyRef> ContactCompanyRef::deserialize(const json& value) {
  // The logo's key is "logoUrl" here, while a full WsCompany uses "logo"; the two tables can't be
  // swapped for one another.
  static constexpr Field<ContactCompanyRef> fields[] = {
      field<&ContactCompanyRef::id>("id"),
      field<&ContactCompanyRef::name>("name"),
      field<&ContactCompanyRef::domain>("domain", Absent::Default),
      field<&ContactCompanyRef::mono>("mono", Absent::Default),
      field<&ContactCompanyRef::color>("color", Absent::Default),
      field<&ContactCompanyRef::category>("category"),
      field<&ContactCompanyRef::city>("city"),
      field<&ContactCompanyRef::logo_url>("logoUrl"),
  };
  return read<ContactCompanyRef>(value, "struct ContactCompanyRef", fields);
}

Decoded<WsContact> WsContact::deserialize(const json& value) {
  // Members are judged in this order, so when several are bad the reason given depends on where
  // they stand in the table. An order changed here changes both that and the array form.
  static constexpr Field<WsContact> fields[] = {
      field<&WsContact::id>("id"),
      field<&WsContact::name>("name", Absent::Default),
      field<&WsContact::email>("email"),
      field<&WsContact::role>("role"),
      field<&WsContact::phone>("phone"),
      field<&WsContact::status>("status", Absent::Default),
      field<&WsContact::audiences>("audiences", Absent::Default),
      field<&WsContact::company>("company"),
      field<&WsContact::created_at>("createdAt"),
  };
  return read<WsContact>(value, "struct WsContact", fields);
}

Decoded<ContactPage> ContactPage::deserialize(const json& value) {
  // No member is required here: all of them are marked Absent::Default, unlike the id of a
  // contact.
  static constexpr Field<ContactPage> fields[] = {
      field<&ContactPage::items>("items", Absent::Default),
      field<&ContactPage::total>("total", Absent::Default),
      field<&ContactPage::page>("page", Absent::Default),
      field<&ContactPage::total_pages>("totalPages", Absent::Default),
      field<&ContactPage::total_all>("totalAll", Absent::Default),
  };
  return read<ContactPage>(value, "struct ContactPage", fields);
}

Decoded<WsAudience> WsAudience::deserialize(const json& value) {
  static constexpr Field<WsAudience> fields[] = {
      field<&WsAudience::id>("id"),
      field<&WsAudience::name>("name"),
      field<&WsAudience::color>("color", Absent::Default),
      field<&WsAudience::count>("count", Absent::Default),
  };
  return read<WsAudience>(value, "struct WsAudience", fields);
}

Decoded<AudienceList> AudienceList::deserialize(const json& value) {
  static constexpr Field<AudienceList> fields[] = {
      field<&AudienceList::audiences>("audiences", Absent::Default),
      field<&AudienceList::total_contacts>("totalContacts", Absent::Default),
  };
  return read<AudienceList>(value, "struct AudienceList", fields);
}

Decoded<CompanyLogoRef> CompanyLogoRef::deserialize(const json& value) {
  static constexpr Field<CompanyLogoRef> fields[] = {field<&CompanyLogoRef::url>("url")};
  return read<CompanyLogoRef>(value, "struct CompanyLogoRef", fields);
}

Decoded<WsCompany> WsCompany::deserialize(const json& value) {
  // Uses the shared table, so a member added to COMPANY_FIELDS shows up in the company list and in
  // the company detail alike.
  return read<WsCompany>(value, "struct WsCompany", COMPANY_FIELDS);
}

Decoded<CompanyPerson> CompanyPerson::deserialize(const json& value) {
  static constexpr Field<CompanyPerson> fields[] = {
      field<&CompanyPerson::id>("id"),       field<&CompanyPerson::name>("name", Absent::Default),
      field<&CompanyPerson::email>("email"), field<&CompanyPerson::role>("role"),
      field<&CompanyPerson::phone>("phone"), field<&CompanyPerson::status>("status", Absent::Default),
  };
  return read<CompanyPerson>(value, "struct CompanyPerson", fields);
}

Decoded<CompanyList> CompanyList::deserialize(const json& value) {
  static constexpr Field<CompanyList> fields[] = {
      field<&CompanyList::items>("items", Absent::Default),
      field<&CompanyList::total>("total", Absent::Default),
  };
  return read<CompanyList>(value, "struct CompanyList", fields);
}

// Takes an object only, though the rules would let other records come as an array: two tables read
// the same value here, and only keys can tell which members belong to which.
Decoded<CompanyDetail> CompanyDetail::deserialize(const json& value) {
  // One flat object: the company's members, then `people`, each skipping the other's keys.
  if (!value.is_object()) return std::unexpected(kw::json::type_reason(value, "struct CompanyDetail"));
  auto company = kw::json::read_members<WsCompany>(value, COMPANY_FIELDS, DIRECTORY_RULES);
  // A bad company member ends the read before people is looked at, so the company's reason is the
  // one reported.
  if (!company) return std::unexpected(std::move(company.error()));
  static constexpr Field<CompanyDetail> fields[] = {field<&CompanyDetail::people>("people", Absent::Default)};
  // The second pass starts from a detail that already holds the company and an empty people list,
  // and fills in only people. Without that start value the company read above would be lost.
  return kw::json::read_members<CompanyDetail>(value, fields, DIRECTORY_RULES, CompanyDetail{std::move(*company), {}});
}

// ---- Writing

void to_json(json& out, const AudienceRef& r) { out = {{"id", r.id}, {"name", r.name}, {"color", r.color}}; }

// Optional members go through or_null, so the object has the same set of keys whether or not they
// hold a value.
void to_json(json& out, const ContactCompanyRef& r) {
  out = {{"id", r.id},
         {"name", r.name},
         {"domain", r.domain},
         {"mono", r.mono},
         {"color", r.color},
         {"category", kw::json::or_null(r.category)},
         {"city", kw::json::or_null(r.city)},
         {"logoUrl", kw::json::or_null(r.logo_url)}};
}

// The audiences and the company are converted by the to_json overloads of their own types, which
// nlohmann finds by argument type. A change to one of those overloads therefore changes a written
// contact too.
void to_json(json& out, const WsContact& r) {
  out = {{"id", r.id},
         {"name", r.name},
         {"email", r.email},
         {"role", kw::json::or_null(r.role)},
         {"phone", kw::json::or_null(r.phone)},
         {"status", r.status},
         {"audiences", r.audiences},
         {"company", kw::json::or_null(r.company)},
         {"createdAt", optional_time(r.created_at)}};
}

void to_json(json& out, const ContactPage& r) {
  out = {{"items", r.items},
         {"total", r.total},
         {"page", r.page},
         {"totalPages", r.total_pages},
         {"totalAll", r.total_all}};
}

void to_json(json& out, const WsAudience& r) {
  out = {{"id", r.id}, {"name", r.name}, {"color", r.color}, {"count", r.count}};
}

void to_json(json& out, const AudienceList& r) {
  out = {{"audiences", r.audiences}, {"totalContacts", r.total_contacts}};
}

// Both pairs of braces are needed. nlohmann turns a list of pairs that start with a string into an
// object; with a single pair of braces the result would be the two-item array ["url", ...].
void to_json(json& out, const CompanyLogoRef& r) { out = {{"url", r.url}}; }

void to_json(json& out, const WsCompany& r) {
  out = {{"id", r.id},
         {"name", r.name},
         {"domain", r.domain},
         {"mono", r.mono},
         {"color", r.color},
         {"logo", kw::json::or_null(r.logo)},
         {"status", r.status},
         {"category", kw::json::or_null(r.category)},
         {"city", kw::json::or_null(r.city)},
         {"country", kw::json::or_null(r.country)},
         {"what", kw::json::or_null(r.what)},
         {"teamSize", kw::json::or_null(r.team_size)},
         {"founded", kw::json::or_null(r.founded)},
         {"contactEmail", kw::json::or_null(r.contact_email)},
         {"contactPhone", kw::json::or_null(r.contact_phone)},
         {"peopleCount", r.people_count}};
}

void to_json(json& out, const CompanyPerson& r) {
  out = {{"id", r.id},
         {"name", r.name},
         {"email", r.email},
         {"role", kw::json::or_null(r.role)},
         {"phone", kw::json::or_null(r.phone)},
         {"status", r.status}};
}

void to_json(json& out, const CompanyList& r) { out = {{"items", r.items}, {"total", r.total}}; }

// Mirrors the reader: people is put beside the company's own keys, not under a nested company
// object. The company has to be written first, because that assignment replaces the whole of out.
void to_json(json& out, const CompanyDetail& r) {
  out = json(r.company);
  out["people"] = r.people;
}

// ---- Requests

QueryWriter contacts_query(const ContactsQuery& query) {
  // Normalizes the values before they are written: an empty audience id counts as unset, and so
  // does a search text of white space.
  QueryWriter out;
  if (query.audience_id && !query.audience_id->empty()) out.add("audienceId", *query.audience_id);
  out.add_if("q", search_text(query.q));
  // An unset page and page 0 both become 1, so pages count from 1 and the key is always sent.
  const std::uint32_t page = query.page.value_or(1);
  out.add("page", std::uint64_t{page == 0 ? 1 : page});
  const std::uint32_t size = query.page_size.value_or(100);
  // The size is held within 1 to 200: unset gives 100, 0 gives 1, 150 stays 150 and 500 gives 200.
  out.add("pageSize", std::uint64_t{size == 0 ? 1 : (size > 200 ? 200 : size)});
  return out;
}

// Passing AudienceList::deserialize to send is what sets the result type; an answer that doesn't
// decode comes back as an error, not as a half-filled list.
ServiceResult<AudienceList> audiences(const ApiClient& client, std::string_view token, std::stop_token stop) {
  return client.send(client.request(Method::Get, "/audiences", token), AudienceList::deserialize, stop);
}

ServiceResult<ContactPage> contacts(const ApiClient& client, std::string_view token, const ContactsQuery& query,
                                    std::stop_token stop) {
  auto req = client.request(Method::Get, "/contacts", token);
  req.query(contacts_query(query));
  return client.send(std::move(req), ContactPage::deserialize, stop);
}

// Only the search text goes into the query, and a blank one is left out, which asks for the same
// list as no search at all. Unlike contacts, no page or size is sent.
ServiceResult<CompanyList> companies(const ApiClient& client, std::string_view token,
                                     const std::optional<std::string>& q, std::stop_token stop) {
  QueryWriter query;
  query.add_if("q", search_text(q));
  auto req = client.request(Method::Get, "/companies", token);
  req.query(query);
  return client.send(std::move(req), CompanyList::deserialize, stop);
}

ServiceResult<CompanyDetail> company(const ApiClient& client, std::string_view token, std::string_view id,
                                     std::stop_token stop) {
  auto req = client.request(Method::Get, fill_path("/companies/{}", {id}), token);
  return client.send(std::move(req), CompanyDetail::deserialize, stop);
}

// Forwards the caller's method, path, headers and body. An answer with status 401 becomes an
// error; other statuses, such as 404 or 500, are returned as a ProxiedAnswer, so callers must look
// at status themselves.
ServiceResult<ProxiedAnswer> workspace_request(const ApiClient& client, std::string_view token,
                                               const ProxiedRequest& request, std::stop_token stop) {
  // Get is only a starting value, which method_text replaces with the caller's own text. The error
  // check right after it ends the call on a refused method before anything is fetched.
  auto req = client.stream_request(Method::Get, request.path, token);
  req.method_text(request.method);
  if (req.error()) return std::unexpected(*req.error());
  // The path goes into the URL as it is: a CR or LF in it must not reach the request line.
  if (has_control_character(request.path)) return std::unexpected(ServiceError::network("invalid path"));
  req.timeout_ms(WORKSPACE_REQUEST_TIMEOUT_MS).max_answer_bytes(WORKSPACE_ANSWER_LIMIT);
  // Unset members add no header at all, which differs from sending an empty one.
  if (request.content_type) req.header("Content-Type", *request.content_type, "contentType");
  if (request.accept) req.header("Accept", *request.accept, "accept");
  if (request.idempotency_key) req.header("Idempotency-Key", *request.idempotency_key, "idempotencyKey");
  if (request.body) req.body(*request.body);
  auto answer = client.fetch(std::move(req), stop);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A reference into answer, which stays usable below because only the body is moved out, not the
  // head.
  const AnswerHead& head = answer->head;
  if (head.status == 401) return std::unexpected(ServiceError::from_status(401, answer->body, std::nullopt));
  return ProxiedAnswer{.status = head.status,
                       .body = std::move(answer->body),
                       .content_type = text_header(head, "content-type"),
                       .content_disposition = text_header(head, "content-disposition"),
                       .retry_after = text_header(head, "retry-after")};
}

}  // namespace kw::api
