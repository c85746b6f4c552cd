// Arms of a draft's files from the device.
#include "compose/compose_attach.hpp"
#include "rpc/rpc_args.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw::rpc::arm {

Result<Json> attach(Engine& engine, const Json& args) {
  auto id = arg_string(args, "draftId");
  if (!id) return fail(id.error());
  auto path = arg_string(args, "path");
  if (!path) return fail(path.error());
  return as_json(compose::attach(engine, *id, std::filesystem::path(*path)));
}

// The bytes are read and decoded first, so a bad base64 text is what a call with several bad
// arguments hears about.
Result<Json> attach_bytes(Engine& engine, const Json& args) {
  auto text = arg_string(args, "base64");
  if (!text) return fail(text.error());
  auto bytes = decode_attach_bytes(*text);
  if (!bytes) return fail(bytes.error());
  auto id = arg_string(args, "draftId");
  if (!id) return fail(id.error());
  auto name = arg_string(args, "filename");
  if (!name) return fail(name.error());
  return as_json(compose::attachBytes(engine, *id, *name, *bytes));
}

Result<Json> remove_attachment(Engine& engine, const Json& args) {
  auto id = arg_string(args, "draftId");
  if (!id) return fail(id.error());
  auto index = arg_index(args);
  if (!index) return fail(index.error());
  return as_json(compose::removeAttachment(engine, *id, *index));
}

}  // namespace kw::rpc::arm
