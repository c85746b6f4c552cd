/*
 * Creates an inbox by posting a small JSON body through the client and decoding the answer as an
 * InboxView.
 */
#include "mail_api/inboxes.hpp"

#include <string>
#include <utility>

namespace kw::api {

ServiceResult<InboxView> create_inbox(const ApiClient& client, std::string_view token, std::string_view local_part,
                                      const std::optional<std::string>& display_name,
                                      const std::optional<std::string>& password, std::stop_token stop) {
  // The members in the order the service documents them.
  nlohmann::ordered_json body = {{"localPart", local_part}};
  // An optional that isn't set leaves its member out of the body; it isn't written as null.
  if (display_name) body["displayName"] = *display_name;
  if (password) body["password"] = *password;
  std::string text;
  try {
    // Strict handling makes dump throw on invalid UTF-8, so such a name or password is refused
    // before a request is built.
    text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::exception&) {
    return std::unexpected(ServiceError::network("body is not valid UTF-8"));
  }
  auto req = client.request(Method::Post, "/mailbox/inboxes", token);
  req.body(std::move(text), "application/json");
  return client.send(std::move(req), InboxView::deserialize, stop);
}

}  // namespace kw::api
