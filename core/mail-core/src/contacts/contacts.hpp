// The workspace directory and the workspace request proxy: the contacts, audiences and companies
// a workspace keeps on the service, and a fixed set of workspace routes that the workspace
// screens reach through the engine. Nothing of it is stored on the device; every call asks the
// service afresh.
//
//   auto account = contacts::contacts_account(engine, std::nullopt);    // {"email"} or none
//   auto page = contacts::contacts(engine, std::nullopt, {.q = "ada"});
//   auto answer = contacts::workspace_request(engine, std::nullopt, request);
//
// Every call goes to the workspace API with the workspace operator token of one signed-in
// workspace account (`with_operator_token`), never with a mailbox's token, and never through the
// service back-off gate: a RateLimited answer is returned as it is and noted nowhere. The token
// never leaves the engine: the proxy adds it, and hands back only the answer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kw_base/error.hpp"
#include "kw_base/json.hpp"
#include "mail_api/directory.hpp"
#include "mail_core/engine.hpp"
#include "workspace/workspace.hpp"

namespace kw {

// The "request" argument of `workspaceRequest`; the body stays base64 text here.
struct WorkspaceRequest {
  std::string method;
  std::string path;
  std::optional<std::string> content_type;
  std::optional<std::string> accept;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> body;

  static Result<WorkspaceRequest> deserialize(const Json& args);
};

// The "query" argument of `contacts`; absent or null gives none.
struct ContactsQuery {
  std::optional<std::string> audience_id;
  std::optional<std::string> q;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> page_size;

  static Result<std::optional<ContactsQuery>> deserialize(const Json& args);
};

}  // namespace kw

namespace kw::contacts {

inline constexpr std::string_view LOG_TARGET = "mail_core::contacts";

// The account whose workspace sign-in the directory uses.
struct WorkspaceAccount {
  std::string account_id;
  std::string operator_email;
  bool operator==(const WorkspaceAccount&) const = default;
};

// The result of `contactsAccount`: {"email"}.
struct ContactsAccount {
  std::string email;
};
void to_json(Json& out, const ContactsAccount& account);

// One query over the active accounts with a workspace sign-in (a secret of kind
// "operator_email"): the preferred account first, then by position; none without one. A preferred
// account that is locked, signed out or without a workspace sign-in is passed over.
Result<std::optional<WorkspaceAccount>> workspace_account(Engine& engine, const std::optional<std::string>& preferred);

// The operator e-mail of the chosen workspace account; none without one. No request.
Result<std::optional<ContactsAccount>> contacts_account(Engine& engine, const std::optional<std::string>& preferred);

// "workspace_signin_required": no active account carries a workspace sign-in.
ApiError workspace_signin_required();

// The shared step of every workspace API call: choose the account once, take its operator token,
// send; after an Auth failure renew the workspace session by force and send once more with the
// new token, that outcome final. No back-off wait, no note of a rate limit.
template <class Send>
auto with_operator_token(Engine& engine, const std::optional<std::string>& preferred, Send&& send)
    -> Result<typename std::invoke_result_t<Send&, const std::string&>::value_type> {
  auto chosen = workspace_account(engine, preferred);
  if (!chosen) return fail(std::move(chosen.error()));
  if (!*chosen) return fail(workspace_signin_required());
  const WorkspaceAccount& account = **chosen;
  auto token = workspace::operator_token_for_contacts(engine, account.account_id, account.operator_email, false);
  if (!token) return fail(std::move(token.error()));
  auto first = send(std::as_const(*token));
  if (first) return std::move(*first);
  if (first.error().kind != ErrorKind::Auth) return fail(std::move(first.error()).to_api_error());
  auto renewed = workspace::operator_token_for_contacts(engine, account.account_id, account.operator_email, true);
  if (!renewed) return fail(std::move(renewed.error()));
  auto second = send(std::as_const(*renewed));
  if (second) return std::move(*second);
  return fail(std::move(second.error()).to_api_error());
}

// ---- The directory: one GET each.

Result<api::AudienceList> contact_audiences(Engine& engine, const std::optional<std::string>& preferred);
Result<api::ContactPage> contacts(Engine& engine, const std::optional<std::string>& preferred,
                                  const api::ContactsQuery& query);
Result<api::CompanyList> companies(Engine& engine, const std::optional<std::string>& preferred,
                                   const std::optional<std::string>& q);
Result<api::CompanyDetail> company(Engine& engine, const std::optional<std::string>& preferred, std::string_view id);

// ---- The request proxy

// Routes open to GET, PUT, POST, PATCH and DELETE, and routes open to GET alone.
inline constexpr std::array<std::string_view, 8> WORKSPACE_ROUTES = {
    "/contacts",         "/audiences",           "/companies", "/company-offers",
    "/company-research", "/personalized-emails", "/templates", "/sandboxes",
};
inline constexpr std::array<std::string_view, 4> WORKSPACE_READ_ROUTES = {"/auth/me", "/workspace", "/mailboxes",
                                                                          "/site-logo"};

// True when `route` equals one of the prefixes or begins with one followed by "/" (exact,
// case-sensitive).
template <std::size_t N>
bool route_allowed(const std::array<std::string_view, N>& prefixes, std::string_view route) {
  for (const std::string_view prefix : prefixes) {
    if (route == prefix || (route.starts_with(prefix) && route.size() > prefix.size() && route[prefix.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// True for "GET" in any letter case.
bool is_get(std::string_view method);

// Whether the proxy forwards `method` to `path`: the path begins with one "/", its route part (up
// to the first "?" or "#") holds no "..", "%2e" (any case), backslash or "//", and lies under
// WORKSPACE_ROUTES (the five methods, any case) or WORKSPACE_READ_ROUTES (GET alone). Else
// "workspace_route_not_allowed".
Result<void> check_route(std::string_view method, std::string_view path);

// The method's result: the answer's status, the three header texts and the body in base64.
struct WorkspaceAnswer {
  std::uint16_t status = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> content_disposition;
  std::optional<std::string> retry_after;
  std::string body;  // base64, padded; "" for an empty body
  bool operator==(const WorkspaceAnswer&) const = default;
};
void to_json(Json& out, const WorkspaceAnswer& answer);

// Checks the route, decodes the body (strict standard base64, else "body: not base64"), then
// forwards the request through `with_operator_token`: a 401 renews the workspace session once and
// repeats it; every other status is the answer. Nothing of the request or its answer is logged.
Result<WorkspaceAnswer> workspace_request(Engine& engine, const std::optional<std::string>& preferred,
                                          const WorkspaceRequest& request);

}  // namespace kw::contacts
