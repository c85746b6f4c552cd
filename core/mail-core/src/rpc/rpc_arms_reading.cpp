// Arms of opening messages, their parts, remote search and the remote-image allow lists.
#include "reading/reading.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw::rpc::arm {

Result<Json> open_message(Engine& engine, Text id, std::optional<bool> embed_parts) {
  // Parts are embedded only on request: a missing flag counts as false.
  return as_json(reading::open_message(engine, id, embed_parts.value_or(false)));
}

Result<Json> search_remote(Engine& engine, Text text, OptText account_id, OptText folder) {
  return as_json(reading::search_remote(engine, text, account_id, folder));
}

// A missing flag counts as false, so the page must send alwaysForSender as true to ask for more
// than this one message.
Result<Json> allow_images(Engine& engine, Text id, std::optional<bool> always_for_sender) {
  return as_null(reading::allow_images(engine, id, always_for_sender.value_or(false)));
}

Result<Json> allowed_senders(Engine& engine) { return as_json(reading::allowed_senders(engine)); }

Result<Json> remove_allowed_sender(Engine& engine, Text sender) {
  return as_null(reading::remove_allowed_sender(engine, sender));
}

// Both ids are Text and are passed by position, so swapping them would still compile.
Result<Json> download(Engine& engine, Text message_id, Text part_id) {
  return as_json(reading::download(engine, message_id, part_id));
}

}  // namespace kw::rpc::arm
