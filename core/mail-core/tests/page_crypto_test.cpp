#include "store/page_crypto.hpp"

#include <array>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/sqlcipher_provider.hpp"
#include "store/store.hpp"
#include "test_support.hpp"

namespace kw::store {
namespace {

// The key of the committed store file (tests/page_crypto/make_fixture.c), in the engine's form.
const std::string FIXTURE_KEY = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::filesystem::path FIXTURE = std::filesystem::path(KW_PAGE_CRYPTO_FIXTURES) / "stock-4.14.db";

// The fixture's row `id`, as make_fixture.c writes it.
std::string body_of(int id) {
  std::string body(300, 'a');
  for (int j = 0; j < 300; ++j) body[static_cast<std::size_t>(j)] = static_cast<char>('a' + (id * 7 + j) % 26);
  return body;
}

// Ours, which the engine's stores use, and the stock provider, registered after it.
struct Providers {
  sqlcipher_provider* ours = nullptr;
  sqlcipher_provider* stock = nullptr;
};

Providers providers() {
  EXPECT_TRUE(install_page_crypto());
  Providers p{sqlcipher_get_provider(), nullptr};
  if (p.ours) p.stock = p.ours->next;
  return p;
}

// Makes `p` the provider of the connections keyed in its scope, then ours again.
class Using {
 public:
  explicit Using(sqlcipher_provider* p) { EXPECT_EQ(sqlcipher_register_provider(p), SQLITE_OK); }
  ~Using() { EXPECT_EQ(sqlcipher_register_provider(providers().ours), SQLITE_OK); }
  Using(const Using&) = delete;
};

// A raw connection keyed as the engine keys its stores.
struct RawDb {
  sqlite3* db = nullptr;
  RawDb(const std::filesystem::path& path, const std::string& key) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string raw = "x'" + key + "'";
    EXPECT_EQ(sqlite3_key_v2(db, "main", raw.data(), static_cast<int>(raw.size())), SQLITE_OK);
  }
  ~RawDb() { sqlite3_close(db); }
  RawDb(const RawDb&) = delete;

  // The statement's result code, with its rows as text (NULL as "NULL"), one string a row.
  int run(const std::string& sql, std::vector<std::string>* rows = nullptr) const {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const auto* text = sqlite3_column_text(st, c);
        row += (c ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      if (rows) rows->push_back(std::move(row));
      rc = SQLITE_OK;
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  }
};

// Writes `count` rows of the fixture's form into a new table `name`.
void write_rows(const RawDb& c, const std::string& name, int count) {
  ASSERT_EQ(c.run("CREATE TABLE " + name + " (id INTEGER PRIMARY KEY, body TEXT NOT NULL)"), SQLITE_OK);
  ASSERT_EQ(c.run("BEGIN"), SQLITE_OK);
  for (int id = 1; id <= count; ++id) {
    ASSERT_EQ(c.run("INSERT INTO " + name + " VALUES (" + std::to_string(id) + ", '" + body_of(id) + "')"), SQLITE_OK);
  }
  ASSERT_EQ(c.run("COMMIT"), SQLITE_OK);
}

// Every row of table `name` is the fixture's form, `count` of them, and every page's HMAC checks.
void expect_rows(const RawDb& c, const std::string& name, int count) {
  std::vector<std::string> rows;
  ASSERT_EQ(c.run("SELECT id, body FROM " + name + " ORDER BY id", &rows), SQLITE_OK) << sqlite3_errmsg(c.db);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(count));
  for (int id = 1; id <= count; ++id) {
    EXPECT_EQ(rows[static_cast<std::size_t>(id - 1)], std::to_string(id) + "|" + body_of(id)) << name << " " << id;
  }
  std::vector<std::string> problems;
  EXPECT_EQ(c.run("PRAGMA cipher_integrity_check", &problems), SQLITE_OK);
  EXPECT_TRUE(problems.empty()) << problems.front();
}

std::filesystem::path copy_fixture(const std::filesystem::path& dir) {
  const auto path = dir / "mail.db";
  std::filesystem::copy_file(FIXTURE, path);
  return path;
}

TEST(PageCrypto, IsInPlaceBeforeTheStockProvider) {
  const Providers p = providers();
  ASSERT_NE(p.ours, nullptr);
  ASSERT_NE(p.stock, nullptr);
  EXPECT_NE(p.ours->hmac, p.stock->hmac);
  EXPECT_NE(p.ours->cipher, p.stock->cipher);
  EXPECT_STREQ(p.stock->get_provider_name(nullptr), "openssl");
  EXPECT_TRUE(install_page_crypto());  // again: only answers
  EXPECT_EQ(sqlcipher_get_provider(), p.ours);
}

// Our two calls against the stock ones on random inputs: each HMAC algorithm with keys from none
// (which the stock call refuses) to longer than a digest's block, with and without the second
// input; the cipher both ways.
TEST(PageCrypto, CallsGiveTheStockBytes) {
  const Providers p = providers();
  ASSERT_NE(p.stock, nullptr);
  void* ctx = nullptr;
  ASSERT_EQ(p.ours->ctx_init(&ctx), SQLITE_OK);
  std::mt19937 random(20261218);
  auto bytes = [&](std::size_t n) {
    std::vector<unsigned char> out(n);
    for (auto& b : out) b = static_cast<unsigned char>(random());
    return out;
  };
  struct Hmac {
    int algorithm, key_sz, in_sz, in2_sz;  // in2_sz < 0: no second input
  };
  const Hmac hmacs[] = {
      {SQLCIPHER_HMAC_SHA512, 32, 4016, 4}, {SQLCIPHER_HMAC_SHA512, 32, 1008, -1}, {SQLCIPHER_HMAC_SHA512, 0, 16, 4},
      {SQLCIPHER_HMAC_SHA512, 128, 100, 4}, {SQLCIPHER_HMAC_SHA512, 129, 100, 4},  {SQLCIPHER_HMAC_SHA256, 32, 4032, 4},
      {SQLCIPHER_HMAC_SHA256, 64, 5, 4},    {SQLCIPHER_HMAC_SHA256, 65, 5, 4},     {SQLCIPHER_HMAC_SHA1, 32, 4044, 4},
      {SQLCIPHER_HMAC_SHA1, 64, 0, -1},     {SQLCIPHER_HMAC_SHA1, 200, 7, 4},
  };
  for (const auto& h : hmacs) {
    SCOPED_TRACE(testing::Message() << "hmac " << h.algorithm << " key " << h.key_sz << " in " << h.in_sz);
    const auto key = bytes(static_cast<std::size_t>(h.key_sz)), in = bytes(static_cast<std::size_t>(h.in_sz) + 1),
               in2 = bytes(4);
    const unsigned char* second = h.in2_sz < 0 ? nullptr : in2.data();
    std::array<unsigned char, 64> mine{}, theirs{};
    const int rc =
        p.ours->hmac(ctx, h.algorithm, key.data(), h.key_sz, in.data(), h.in_sz, second, h.in2_sz, mine.data());
    EXPECT_EQ(rc, p.stock->hmac(nullptr, h.algorithm, key.data(), h.key_sz, in.data(), h.in_sz, second, h.in2_sz,
                                theirs.data()));
    EXPECT_EQ(mine, theirs);
  }
  std::array<unsigned char, 64> out{};
  const auto key = bytes(32);
  EXPECT_NE(p.ours->hmac(ctx, 3, key.data(), 32, key.data(), 32, nullptr, 0, out.data()), SQLITE_OK);
  EXPECT_NE(p.ours->hmac(ctx, SQLCIPHER_HMAC_SHA512, key.data(), 32, nullptr, 0, nullptr, 0, out.data()), SQLITE_OK);

  for (const int mode : {SQLCIPHER_ENCRYPT, SQLCIPHER_DECRYPT}) {
    for (const int size : {16, 4000, 4048, 65520}) {
      SCOPED_TRACE(testing::Message() << "cipher mode " << mode << " size " << size);
      const auto iv = bytes(16), in = bytes(static_cast<std::size_t>(size));
      std::vector<unsigned char> mine(in.size()), theirs(in.size());
      ASSERT_EQ(p.ours->cipher(ctx, mode, key.data(), 32, iv.data(), in.data(), size, mine.data()), SQLITE_OK);
      ASSERT_EQ(p.stock->cipher(nullptr, mode, key.data(), 32, iv.data(), in.data(), size, theirs.data()), SQLITE_OK);
      EXPECT_EQ(mine, theirs);
    }
  }
  // Not whole blocks: refused, as by the stock call.
  std::vector<unsigned char> in(20), sink(20);
  EXPECT_NE(p.ours->cipher(ctx, SQLCIPHER_ENCRYPT, key.data(), 32, key.data(), in.data(), 20, sink.data()), SQLITE_OK);
  EXPECT_EQ(p.ours->ctx_free(&ctx), SQLITE_OK);
  EXPECT_EQ(ctx, nullptr);
}

// The file written by the stock provider (before the engine had its own) opens as a store and reads;
// what the engine then adds to it reads with the stock provider.
TEST(PageCrypto, TheStockProvidersFileOpensAsAStoreAndBack) {
  test::TempDir dir;
  const auto path = copy_fixture(dir.path());
  {
    auto store = Store::open(dir.path(), FIXTURE_KEY);
    ASSERT_TRUE(store) << store.error().message;
    auto db = store->db();
    auto count = db.integer("SELECT count(*) FROM rows WHERE length(body) = 300");
    ASSERT_TRUE(count) << count.error().message;
    EXPECT_EQ(*count, 40);
    ASSERT_TRUE(db.exec("INSERT INTO settings (key, value) VALUES ('written', 'by the engine')"));
  }
  {
    const RawDb c(path, FIXTURE_KEY);
    expect_rows(c, "rows", 40);
  }
  const Using stock(providers().stock);
  const RawDb c(path, FIXTURE_KEY);
  expect_rows(c, "rows", 40);
  std::vector<std::string> rows;
  ASSERT_EQ(c.run("SELECT value FROM settings WHERE key = 'written'", &rows), SQLITE_OK) << sqlite3_errmsg(c.db);
  EXPECT_EQ(rows, std::vector<std::string>{"by the engine"});
}

// Written with one provider, in both journal modes the engine's stores have had, read with the
// other; a wrong key or a changed byte of a page is refused by ours as by the stock one.
TEST(PageCrypto, EitherProviderReadsTheOthersStores) {
  const Providers p = providers();
  ASSERT_NE(p.stock, nullptr);
  struct Way {
    const char* name;
    sqlcipher_provider* writer;
    sqlcipher_provider* reader;
  };
  for (const Way& way : {Way{"ours to stock", p.ours, p.stock}, Way{"stock to ours", p.stock, p.ours}}) {
    for (const char* journal : {"DELETE", "WAL"}) {
      SCOPED_TRACE(testing::Message() << way.name << ", " << journal);
      test::TempDir dir;
      const auto path = dir.path() / "mail.db";
      {
        const Using writer(way.writer);
        const RawDb c(path, FIXTURE_KEY);
        ASSERT_EQ(c.run(std::string("PRAGMA journal_mode = ") + journal), SQLITE_OK);
        write_rows(c, "rows", 300);
        // Left in the WAL: the reader reads those frames, decrypted by its own calls.
        ASSERT_EQ(c.run("PRAGMA wal_autocheckpoint = 0"), SQLITE_OK);
        write_rows(c, "later", 20);
        const Using reader(way.reader);
        const RawDb r(path, FIXTURE_KEY);
        expect_rows(r, "rows", 300);
        expect_rows(r, "later", 20);
      }
      const Using reader(way.reader);
      {
        const RawDb wrong(path, std::string(64, '7'));
        EXPECT_EQ(wrong.run("SELECT count(*) FROM rows"), SQLITE_NOTADB);
      }
      {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(3 * 4096 + 100);
        const char byte = static_cast<char>(file.get());
        file.seekp(3 * 4096 + 100);
        file.put(static_cast<char>(byte ^ 0x01));
      }
      const RawDb changed(path, FIXTURE_KEY);
      std::vector<std::string> problems;
      changed.run("PRAGMA cipher_integrity_check", &problems);
      EXPECT_FALSE(problems.empty());
    }
  }
}

// Connections on other threads read one store at once, each from its own empty page cache, through
// the algorithms fetched once for all of them. The connections are keyed, and their keys derived,
// on this thread: SQLCipher's own heap counters are not kept under its lock.
TEST(PageCrypto, ThreadsReadAtOnce) {
  ASSERT_TRUE(install_page_crypto());
  test::TempDir dir;
  const auto path = dir.path() / "mail.db";
  {
    const RawDb c(path, FIXTURE_KEY);
    write_rows(c, "rows", 2000);
  }
  std::array<int, 8> failures{};
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<RawDb>> connections;
    for (std::size_t t = 0; t < failures.size(); ++t) {
      connections.push_back(std::make_unique<RawDb>(path, FIXTURE_KEY));
      ASSERT_EQ(connections.back()->run("SELECT count(*) FROM sqlite_master"), SQLITE_OK);
    }
    std::vector<std::thread> threads;
    std::latch start(static_cast<std::ptrdiff_t>(failures.size()));
    for (std::size_t t = 0; t < failures.size(); ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        std::vector<std::string> rows;
        if (connections[t]->run("SELECT id, body FROM rows ORDER BY id", &rows) != SQLITE_OK || rows.size() != 2000) {
          ++failures[t];
          return;
        }
        for (int id = 1; id <= 2000; id += 97) {
          if (rows[static_cast<std::size_t>(id - 1)] != std::to_string(id) + "|" + body_of(id)) ++failures[t];
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(failures, (std::array<int, 8>{}));
}

}  // namespace
}  // namespace kw::store
