// Arms of opening messages, their parts, remote search and the remote-image allow lists.
#include "reading/reading.hpp"
#include "rpc/rpc_args.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw::rpc::arm {

Result<Json> open_message(Engine& engine, const Json& args) {
  auto id = arg_string(args, "id");
  if (!id) return fail(id.error());
  auto embed = arg_opt_bool(args, "embedParts");
  if (!embed) return fail(embed.error());
  return as_json(reading::open_message(engine, *id, embed->value_or(false)));
}

Result<Json> search_remote(Engine& engine, const Json& args) {
  auto text = arg_string(args, "text");
  if (!text) return fail(text.error());
  auto account = arg_opt_string(args, "accountId");
  if (!account) return fail(account.error());
  auto folder = arg_opt_string(args, "folder");
  if (!folder) return fail(folder.error());
  return as_json(reading::search_remote(engine, *text, *account, *folder));
}

Result<Json> allow_images(Engine& engine, const Json& args) {
  auto id = arg_string(args, "id");
  if (!id) return fail(id.error());
  auto always = arg_opt_bool(args, "alwaysForSender");
  if (!always) return fail(always.error());
  return as_null(reading::allow_images(engine, *id, always->value_or(false)));
}

Result<Json> allowed_senders(Engine& engine, const Json&) { return as_json(reading::allowed_senders(engine)); }

Result<Json> remove_allowed_sender(Engine& engine, const Json& args) {
  auto sender = arg_string(args, "sender");
  if (!sender) return fail(sender.error());
  return as_null(reading::remove_allowed_sender(engine, *sender));
}

Result<Json> download(Engine& engine, const Json& args) {
  auto message_id = arg_string(args, "messageId");
  if (!message_id) return fail(message_id.error());
  auto part_id = arg_string(args, "partId");
  if (!part_id) return fail(part_id.error());
  return as_json(reading::download(engine, *message_id, *part_id));
}

}  // namespace kw::rpc::arm
