/*
 * Opens the mailbox's event stream and hands the open answer back for the caller to read.
 */
#include "mail_api/events.hpp"

namespace kw::api {

ServiceResult<StreamAnswer> events(const ApiClient& client, std::string_view token, std::stop_token stop) {
  auto req = client.stream_request(Method::Get, "/mailbox/events", token);
  req.header("Accept", "text/event-stream");
  return client.open(std::move(req), stop);
}

}  // namespace kw::api
