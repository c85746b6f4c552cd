// One-line store queries for engine tests: run a statement, read one integer or one text.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "mail_core/engine.hpp"
#include "store/store.hpp"

namespace kw::test {

inline void sql_run(Engine& engine, const std::string& sql) {
  auto db = engine.db();
  auto ran = db.exec(sql);
  ASSERT_TRUE(ran) << sql << ": " << (ran ? std::string() : ran.error().message);
}

// The query's integer; -1 (and a failed expectation) when it cannot be read.
inline std::int64_t sql_integer(Engine& engine, const std::string& sql) {
  auto db = engine.db();
  auto value = db.integer(sql);
  EXPECT_TRUE(value) << sql;
  return value.value_or(-1);
}

// The first column of the first row as text: "<null>" for NULL, "<none>" without a row.
inline std::string sql_text(Engine& engine, const std::string& sql) {
  auto db = engine.db();
  auto value = db.one(sql, [](const store::Statement& r) -> Result<std::string> {
    return std::string(r.raw_text(0).value_or("<null>"));
  });
  EXPECT_TRUE(value) << sql;
  return value && *value ? **value : "<none>";
}

}  // namespace kw::test
