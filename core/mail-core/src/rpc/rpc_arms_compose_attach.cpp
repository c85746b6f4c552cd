// Arms of a draft's files from the device.
#include "compose/compose_attach.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw::rpc::arm {

Result<Json> attach(Engine& engine, Text draft_id, Text path) {
  return as_json(compose::attach(engine, draft_id, std::filesystem::path(path)));
}

// The bytes are read and decoded first (their row lists "base64" first), so a bad base64 text is
// what a call with several bad arguments hears about.
Result<Json> attach_bytes(Engine& engine, std::string bytes, Text draft_id, Text filename) {
  return as_json(compose::attachBytes(engine, draft_id, filename, bytes));
}

Result<Json> remove_attachment(Engine& engine, Text draft_id, std::uint64_t index) {
  return as_json(compose::removeAttachment(engine, draft_id, index));
}

}  // namespace kw::rpc::arm
