// The workspace API: the directory of a workspace (audiences, contacts, companies with their
// people) and the proxied request of the workspace screens. It lives under the mailbox service's
// own base URL and is reached with the workspace operator token, never a mailbox's token.
//
//   auto page = api::contacts(client, operator_token, {.q = "ada", .page = 2});
//   auto answer = api::workspace_request(client, operator_token, {.method = "get", .path = "/auth/me"});
//
// The records are the workspace's answers passed through: read by the base library's record
// reader in declared order, the last of a repeated member kept, unknown members skipped at every
// depth, and (all but `CompanyDetail`) also as an array of their members in declared order. Texts
// are kept exactly as sent; integers are signed 64-bit JSON integers only (3.0 and "3" refused).
// None is checked further: an empty id or a negative count pass as they are. Each record's
// writer (`to_json`) writes every member under the key it was read from, none as null, defaults
// as read, and nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kw_base/time.hpp"
#include "mail_api/client.hpp"

namespace kw::api {

// ---- Audiences and contacts

// An audience a contact belongs to. "struct AudienceRef"; id and name required.
struct AudienceRef {
  std::string id;
  std::string name;
  std::string color;

  static Decoded<AudienceRef> deserialize(const nlohmann::json& value);
  bool operator==(const AudienceRef&) const = default;
};
void to_json(nlohmann::json& out, const AudienceRef& r);

// The company a contact works for. "struct ContactCompanyRef"; id and name required.
struct ContactCompanyRef {
  std::string id;
  std::string name;
  std::string domain;
  std::string mono;
  std::string color;
  std::optional<std::string> category;
  std::optional<std::string> city;
  std::optional<std::string> logo_url;

  static Decoded<ContactCompanyRef> deserialize(const nlohmann::json& value);
  bool operator==(const ContactCompanyRef&) const = default;
};
void to_json(nlohmann::json& out, const ContactCompanyRef& r);

// One contact. "struct WsContact"; id and email required. `created_at` is any RFC 3339 offset
// read as a UTC instant to the nanosecond, written back in UTC with "Z".
struct WsContact {
  std::string id;
  std::string name;
  std::string email;
  std::optional<std::string> role;
  std::optional<std::string> phone;
  std::string status;
  std::vector<AudienceRef> audiences;
  std::optional<ContactCompanyRef> company;
  std::optional<time::UtcInstant> created_at;

  static Decoded<WsContact> deserialize(const nlohmann::json& value);
  bool operator==(const WsContact&) const = default;
};
void to_json(nlohmann::json& out, const WsContact& r);

// The answer of GET /contacts. "struct ContactPage"; every member defaults.
struct ContactPage {
  std::vector<WsContact> items;
  std::int64_t total = 0;
  std::int64_t page = 0;
  std::int64_t total_pages = 0;
  std::int64_t total_all = 0;

  static Decoded<ContactPage> deserialize(const nlohmann::json& value);
  bool operator==(const ContactPage&) const = default;
};
void to_json(nlohmann::json& out, const ContactPage& r);

// One audience of the workspace. "struct WsAudience"; id and name required.
struct WsAudience {
  std::string id;
  std::string name;
  std::string color;
  std::int64_t count = 0;

  static Decoded<WsAudience> deserialize(const nlohmann::json& value);
  bool operator==(const WsAudience&) const = default;
};
void to_json(nlohmann::json& out, const WsAudience& r);

// The answer of GET /audiences. "struct AudienceList"; every member defaults.
struct AudienceList {
  std::vector<WsAudience> audiences;
  std::int64_t total_contacts = 0;

  static Decoded<AudienceList> deserialize(const nlohmann::json& value);
  bool operator==(const AudienceList&) const = default;
};
void to_json(nlohmann::json& out, const AudienceList& r);

// ---- Companies

// A company's logo. "struct CompanyLogoRef"; url required (so {} is refused).
struct CompanyLogoRef {
  std::string url;

  static Decoded<CompanyLogoRef> deserialize(const nlohmann::json& value);
  bool operator==(const CompanyLogoRef&) const = default;
};
void to_json(nlohmann::json& out, const CompanyLogoRef& r);

// One company, 16 members. "struct WsCompany"; id and name required. `team_size` and `founded`
// are texts: a JSON number there is refused.
struct WsCompany {
  std::string id;
  std::string name;
  std::string domain;
  std::string mono;
  std::string color;
  std::optional<CompanyLogoRef> logo;
  std::string status;
  std::optional<std::string> category;
  std::optional<std::string> city;
  std::optional<std::string> country;
  std::optional<std::string> what;
  std::optional<std::string> team_size;
  std::optional<std::string> founded;
  std::optional<std::string> contact_email;
  std::optional<std::string> contact_phone;
  std::int64_t people_count = 0;

  static Decoded<WsCompany> deserialize(const nlohmann::json& value);
  bool operator==(const WsCompany&) const = default;
};
void to_json(nlohmann::json& out, const WsCompany& r);

// One person of a company. "struct CompanyPerson"; id and email required.
struct CompanyPerson {
  std::string id;
  std::string name;
  std::string email;
  std::optional<std::string> role;
  std::optional<std::string> phone;
  std::string status;

  static Decoded<CompanyPerson> deserialize(const nlohmann::json& value);
  bool operator==(const CompanyPerson&) const = default;
};
void to_json(nlohmann::json& out, const CompanyPerson& r);

// The answer of GET /companies. "struct CompanyList"; every member defaults.
struct CompanyList {
  std::vector<WsCompany> items;
  std::int64_t total = 0;

  static Decoded<CompanyList> deserialize(const nlohmann::json& value);
  bool operator==(const CompanyList&) const = default;
};
void to_json(nlohmann::json& out, const CompanyList& r);

// The answer of GET /companies/{id}: the company's 16 members and `people` side by side in one
// object (read from an object only, "struct CompanyDetail"), and written back the same way.
struct CompanyDetail {
  WsCompany company;
  std::vector<CompanyPerson> people;

  static Decoded<CompanyDetail> deserialize(const nlohmann::json& value);
  bool operator==(const CompanyDetail&) const = default;
};
void to_json(nlohmann::json& out, const CompanyDetail& r);

// ---- Requests

// What the contacts page asks for; every member may be absent.
struct ContactsQuery {
  std::optional<std::string> audience_id;
  std::optional<std::string> q;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> page_size;
};

// The query pairs of GET /contacts, in order: audienceId as given when present and not empty;
// q trimmed of Unicode white space when that leaves text; page always (absent or 0 gives 1);
// pageSize always (absent gives 100, held to 1 to 200).
QueryWriter contacts_query(const ContactsQuery& query);

// GET /audiences.
ServiceResult<AudienceList> audiences(const ApiClient& client, std::string_view token, std::stop_token stop = {});
// GET /contacts with `contacts_query`.
ServiceResult<ContactPage> contacts(const ApiClient& client, std::string_view token, const ContactsQuery& query,
                                    std::stop_token stop = {});
// GET /companies, with q (trimmed of Unicode white space) only when that leaves text.
ServiceResult<CompanyList> companies(const ApiClient& client, std::string_view token,
                                     const std::optional<std::string>& q, std::stop_token stop = {});
// GET /companies/{id}, the id as one encoded path segment (an empty one is refused unsent).
ServiceResult<CompanyDetail> company(const ApiClient& client, std::string_view token, std::string_view id,
                                     std::stop_token stop = {});

// ---- The proxied request

// One request of the workspace screens, its method and path already accepted by the engine and
// its body decoded.
struct ProxiedRequest {
  std::string method;
  std::string path;  // begins with "/", may carry a query
  std::optional<std::string> content_type;
  std::optional<std::string> accept;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> body;  // bytes
};

// The answer as received: any status but 401. A header is kept only when its first value is
// visible ASCII and tabs.
struct ProxiedAnswer {
  std::uint16_t status = 0;
  std::string body;  // bytes, unparsed
  std::optional<std::string> content_type;
  std::optional<std::string> content_disposition;
  std::optional<std::string> retry_after;
  bool operator==(const ProxiedAnswer&) const = default;
};

// The most bytes of a proxied answer's body; a longer one fails the call (answer_too_large).
inline constexpr std::uint64_t WORKSPACE_ANSWER_LIMIT = std::uint64_t{64} << 20;

// Sends one request to the base URL followed by the path on the stream client, with the operator
// token, Content-Type, Accept and Idempotency-Key as given and the body as its bytes, within
// WORKSPACE_REQUEST_TIMEOUT_MS for the whole exchange. The method is upper-cased (ASCII); one that
// is no method token fails with "bad method", a path or a header value with a control character
// with a network failure, both before anything is sent. No redirect is followed (a 3xx is the
// answer, so its Location never sees the token), and nothing of the request or its answer is
// logged. A 401 is the Auth failure of its body (ServiceError::from_status, Retry-After unused);
// every other status is a ProxiedAnswer.
ServiceResult<ProxiedAnswer> workspace_request(const ApiClient& client, std::string_view token,
                                               const ProxiedRequest& request, std::stop_token stop = {});

}  // namespace kw::api
