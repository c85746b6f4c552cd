// A message part in the engine's part cache, for the tests of the part door and the part scheme:
// its file under the data directory and the parts row that names it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "mail_core/engine.hpp"
#include "store/store.hpp"
#include "test_support.hpp"

namespace kw::test {

inline void store_cached_part(Engine& engine, std::string_view message_id, const std::string& part_id,
                              std::string_view content_type, const std::string& bytes) {
  const auto file = engine.data_dir() / "files-cache" / part_id;
  std::filesystem::create_directories(file.parent_path());
  write_file(file, bytes);
  auto db = engine.db();
  ASSERT_TRUE(
      db.run("INSERT INTO parts (message_id, part_id, filename, content_type, size_bytes, cached_path) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
             message_id, part_id, part_id, content_type, static_cast<std::int64_t>(bytes.size()), file.string()));
}

}  // namespace kw::test
