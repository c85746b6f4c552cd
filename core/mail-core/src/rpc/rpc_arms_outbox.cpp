// Arms of the outbox.
#include "compose/outbox.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw::rpc::arm {

Result<Json> send(Engine& engine, Text draft_id, std::optional<std::uint64_t> undo_ms,
                  std::optional<std::int64_t> send_at) {
  // A missing undo time becomes 0, while send_at stays optional, so compose::send can still tell
  // no time from a given one.
  return as_json(compose::send(engine, draft_id, undo_ms.value_or(0), send_at));
}

Result<Json> cancel_send(Engine& engine, Text outbox_id) { return as_json(compose::cancelSend(engine, outbox_id)); }

Result<Json> retry_send(Engine& engine, Text outbox_id) { return as_null(compose::retrySend(engine, outbox_id)); }

Result<Json> outbox(Engine& engine) { return as_json(compose::outbox(engine)); }

// The engine parameter is unnamed because the check uses only the lists. A missing cc or bcc
// counts as an empty list.
Result<Json> validate_recipients(Engine&, Texts to, std::optional<Texts> cc, std::optional<Texts> bcc) {
  return Json(compose::validateRecipients(to, cc.value_or(Texts{}), bcc.value_or(Texts{})));
}

}  // namespace kw::rpc::arm
