// Shared by the store, which keeps fts_blocks, and the search, which reads it.
#pragma once

namespace kw::store {

// fts_blocks keeps, for each block of full-text rowids (rowid >> FTS_BLOCK_BITS), a bound on the
// received time of the messages linked to its rows: none is newer.
inline constexpr int FTS_BLOCK_BITS = 10;

}  // namespace kw::store
