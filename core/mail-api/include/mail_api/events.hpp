// The mailbox's live event stream: a server-sent event stream of what happens in the mailbox
// while it is open.
//
//   auto opened = api::events(client, token, stop);   // the head has arrived
//   while (auto piece = opened->body.next(stop)) ...    // the stream's bytes, piece by piece
//
// The request runs on the stream client, which sets no overall time-out: a stream stays open as
// long as the service keeps it. Reading what arrives (the event format, the status and the
// content type) is the caller's.
#pragma once

#include <stop_token>
#include <string_view>

#include "mail_api/client.hpp"

namespace kw::api {

// GET /mailbox/events with the bearer token and "Accept: text/event-stream"; no body, no
// idempotency key. Returns once the answer head has arrived, whatever its status; a broken
// request or no answer is ServiceError::from_transport.
ServiceResult<StreamAnswer> events(const ApiClient& client, std::string_view token, std::stop_token stop = {});

}  // namespace kw::api
