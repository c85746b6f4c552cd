// The remote-image allow lists: messages and senders whose remote images may load.
#include "reading/reading.hpp"
#include "store/store.hpp"

namespace kw::reading {

Result<void> allow_images(Engine& engine, std::string_view id, bool always_for_sender) {
  {
    auto db = engine.db();
    if (auto ok = db.run("INSERT OR IGNORE INTO allowed_messages (message_id) VALUES (?1)", id); !ok) return ok;
    if (always_for_sender) {
      // lower() folds ASCII letters only, as opening a message folds the sender it compares.
      if (auto ok = db.run(
              "INSERT OR IGNORE INTO allowed_senders (sender) SELECT lower(from_addr) FROM messages WHERE id = ?1", id);
          !ok) {
        return ok;
      }
    }
  }
  engine.emit(events::MessagesChanged{});
  return {};
}

Result<std::vector<std::string>> allowed_senders(Engine& engine) {
  auto db = engine.db();
  return db.texts("SELECT sender FROM allowed_senders ORDER BY sender");
}

Result<void> remove_allowed_sender(Engine& engine, std::string_view sender) {
  auto db = engine.db();
  return db.run("DELETE FROM allowed_senders WHERE sender = ?1", sender);
}

}  // namespace kw::reading
