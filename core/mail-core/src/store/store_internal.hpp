// Shared between the store's source files; not part of its public surface.
#pragma once

#include <string>

#include "store/store.hpp"

namespace kw::store {

// Runs a batch of statements without parameters on the connection.
Result<void> exec_batch(Connection& conn, const std::string& sql);

// At open: when the newest full-text row is not the one its message row links to, the store was
// written by a program that keeps no links (or lacked the column until now); links every message
// row to its full-text row in one pass inside one transaction.
Result<void> link_fts_rows_if_needed(Db& db);

// Creates an index of ours from its definition, first dropping one of that name whose stored
// definition differs (an older form).
Result<void> ensure_index(Db& db, std::string_view name, std::string_view sql);

// At open, after the column migrations: the indexes of the list views and the search, and the
// tables of view counts and conversation sizes with the triggers that keep them (built from
// messages when missing).
Result<void> prepare_views(Db& db);

}  // namespace kw::store
