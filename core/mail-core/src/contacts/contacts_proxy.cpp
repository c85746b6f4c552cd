// The workspace request proxy: the route checks, the body's base64 and the forwarded request.
#include <utility>

#include "auth/auth.hpp"
#include "contacts/contacts.hpp"
#include "kw_base/base64.hpp"

namespace kw::contacts {
namespace {

// Every refusal in check_route gives this one error, so the caller learns that the request was
// refused but not by which rule.
ApiError route_not_allowed() {
  return ApiError::new_("workspace_route_not_allowed",
                        "Kestrelwing Mail can't do that here. Open the dashboard to do it.");
}

// The methods the full routes take.
constexpr std::string_view CHANGING_METHODS[] = {"GET", "PUT", "POST", "PATCH", "DELETE"};

// Changes only a to z, whatever the locale; other bytes stay as they are, so "pAtch" becomes
// "PATCH".
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

bool is_get(std::string_view method) { return method.size() == 3 && ascii_upper(method) == "GET"; }

Result<void> check_route(std::string_view method, std::string_view path) {
  // A path that begins with "//" can be read as a URL reference naming another host, so a single
  // leading slash is required; an empty path fails the first test.
  if (!path.starts_with('/') || path.starts_with("//")) return fail(route_not_allowed());
  // The query and the fragment are the workspace's business, never looked at.
  const std::string_view route = path.substr(0, path.find_first_of("?#"));
  // The lower-case copy serves only the search below, where "%2E" must be found as "%2e"; the
  // route lists are compared with the unchanged text.
  const std::string lower = auth::ascii_lower(route);
  // This has to come before the prefix match: "/contacts/../auth/me" begins with "/contacts/" and
  // would pass route_allowed. The search takes no account of segments, so "/contacts/a..b" is
  // refused too.
  for (const std::string_view climb : {"..", "%2e", "\\", "//"}) {
    if (lower.find(climb) != std::string::npos) return fail(route_not_allowed());
  }
  if (route_allowed(WORKSPACE_ROUTES, route)) {
    const std::string upper = ascii_upper(method);
    for (const std::string_view allowed : CHANGING_METHODS) {
      if (upper == allowed) return {};
    }
    // A route under the full list is settled here and does not go on to the read-only list.
    return fail(route_not_allowed());
  }
  // GET "/auth/me" passes, while POST "/auth/me" falls through to the refusal.
  if (is_get(method) && route_allowed(WORKSPACE_READ_ROUTES, route)) return {};
  return fail(route_not_allowed());
}

void to_json(Json& out, const WorkspaceAnswer& a) {
  out = {{"status", a.status},
         {"contentType", json::or_null(a.content_type)},
         {"contentDisposition", json::or_null(a.content_disposition)},
         {"retryAfter", json::or_null(a.retry_after)},
         {"body", a.body}};
}

Result<WorkspaceAnswer> workspace_request(Engine& engine, const std::optional<std::string>& preferred,
                                          const WorkspaceRequest& request) {
  // Checked first, so that a refused request neither decodes its body nor asks for a token.
  if (auto allowed = check_route(request.method, request.path); !allowed) return fail(std::move(allowed.error()));
  api::ProxiedRequest proxied{.method = request.method,
                              .path = request.path,
                              .content_type = request.content_type,
                              .accept = request.accept,
                              .idempotency_key = request.idempotency_key,
                              .body = std::nullopt};
  if (request.body) {
    auto bytes = base64::decode(*request.body);
    if (!bytes) return fail(ApiError::new_("bad_argument", "body: not base64"));
    proxied.body = std::move(*bytes);
  }
  // The request is built once and serves both possible sends, so a repeat after an Auth failure
  // starts from the same body and idempotency key.
  auto answer = with_operator_token(engine, preferred, [&](const std::string& token) {
    return api::workspace_request(engine.api(), token, proxied);
  });
  if (!answer) return fail(std::move(answer.error()));
  // The answer's body can be arbitrary bytes, which a JSON string cannot carry, hence the base64.
  return WorkspaceAnswer{.status = answer->status,
                         .content_type = std::move(answer->content_type),
                         .content_disposition = std::move(answer->content_disposition),
                         .retry_after = std::move(answer->retry_after),
                         .body = base64::encode(answer->body)};
}

}  // namespace kw::contacts
