// SQLCipher's OpenSSL provider looks its algorithms up again on every call, and makes and frees a
// handful of contexts: the page HMAC fetches the HMAC method and then its digest by name, and the
// cipher fetches AES-256-CBC implicitly from EVP_aes_256_cbc(). For a page read from the file
// (4 KiB, HMAC-SHA512 and AES-256-CBC) that is about a sixth of the read's processor time, beside
// the hashing and the decryption themselves (bench/list_bench, the first calls after an open).
// Here the digests and the cipher are fetched once, each codec keeps the two digest
// contexts of its HMAC (RFC 2104 over the fetched digest, the inner and the outer hash), and the
// cipher context is made and freed in each call as before. Nothing derived from a key outlives a
// call outside SQLCipher's own shielded copies: the keyed pad is wiped, the digest contexts hold
// only finished hashes between calls, and the cipher context is freed. Fetched algorithm objects
// may be shared between threads; a codec's contexts are used by its connection, one call at a
// time.
#include "store/page_crypto.hpp"

#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <type_traits>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "store/sqlcipher_provider.hpp"

namespace kw::store {

namespace {

// The digest of each SQLCipher HMAC algorithm, by its number.
constexpr std::array<const char*, 3> HMAC_DIGESTS = {"SHA1", "SHA256", "SHA512"};
static_assert(SQLCIPHER_HMAC_SHA1 == 0 && SQLCIPHER_HMAC_SHA256 == 1 && SQLCIPHER_HMAC_SHA512 == 2);

// The largest block of those digests (SHA-512's), and the largest digest.
constexpr int MAX_BLOCK = 128;
constexpr int MAX_DIGEST = 64;

// The stock provider's table, copied when ours is put in place (SQLCipher frees its own at
// shutdown), and the algorithms fetched once, kept for the life of the process.
sqlcipher_provider stock_table{};
std::array<EVP_MD*, HMAC_DIGESTS.size()> digests{};
EVP_CIPHER* page_cipher = nullptr;

// What a codec's provider context holds: the stock provider's own context, handed to its calls,
// and its HMAC's inner and outer digest contexts. Every live one is on a list reached from here:
// SQLCipher keeps the pointer in its private heap, which a leak checker does not read, and a
// connection the store keeps at process exit still holds its context then.
struct CodecCrypto {
  void* stock_ctx = nullptr;
  EVP_MD_CTX* inner = nullptr;
  EVP_MD_CTX* outer = nullptr;
  CodecCrypto* before = nullptr;
  CodecCrypto* after = nullptr;

  ~CodecCrypto() {
    EVP_MD_CTX_free(inner);
    EVP_MD_CTX_free(outer);
  }
};

std::mutex live_mutex;
CodecCrypto* live = nullptr;

void link_live(CodecCrypto* codec) {
  const std::lock_guard lock(live_mutex);
  codec->after = live;
  if (live) live->before = codec;
  live = codec;
}

void unlink_live(CodecCrypto* codec) {
  const std::lock_guard lock(live_mutex);
  if (codec->before) codec->before->after = codec->after;
  if (codec->after) codec->after->before = codec->before;
  if (live == codec) live = codec->after;
}

void* stock_ctx(void* ctx) { return ctx ? static_cast<CodecCrypto*>(ctx)->stock_ctx : nullptr; }

// A stock call that takes a context, called with the stock provider's own.
template <class Fn>
struct Forward;
template <class R, class... A>
struct Forward<R (*)(void*, A...)> {
  template <R (*sqlcipher_provider::*Field)(void*, A...)>
  static R call(void* ctx, A... args) {
    return (stock_table.*Field)(stock_ctx(ctx), args...);
  }
};
template <auto Field>
constexpr auto stock_call = Forward<std::remove_reference_t<decltype(stock_table.*Field)>>::template call<Field>;

int codec_init(void** ctx) {
  auto* made = new (std::nothrow) CodecCrypto;
  if (!made) return SQLITE_NOMEM;
  made->inner = EVP_MD_CTX_new();
  made->outer = EVP_MD_CTX_new();
  if (!made->inner || !made->outer) {
    delete made;
    return SQLITE_NOMEM;
  }
  if (const int rc = stock_table.ctx_init(&made->stock_ctx); rc != SQLITE_OK) {
    delete made;
    return rc;
  }
  link_live(made);
  *ctx = made;
  return SQLITE_OK;
}

int codec_free(void** ctx) {
  auto* held = static_cast<CodecCrypto*>(*ctx);
  if (!held) return SQLITE_OK;
  const int rc = stock_table.ctx_free(&held->stock_ctx);
  unlink_live(held);
  delete held;
  *ctx = nullptr;
  return rc;
}

// A failed call leaves nothing in the thread's OpenSSL error queue, as the stock provider's,
// which drains it into its log.
int crypto_failed() {
  ERR_clear_error();
  return SQLITE_ERROR;
}

// HMAC of `in` and then `in2` (when there is one) under `key`, into `out` (the digest's size). No
// key, or one longer than the digest's block (SQLCipher's keys are neither), goes to the stock call.
int page_hmac(void* ctx, int algorithm, const unsigned char* key, int key_sz, const unsigned char* in, int in_sz,
              const unsigned char* in2, int in2_sz, unsigned char* out) {
  if (!ctx || !in || algorithm < 0 || algorithm >= static_cast<int>(digests.size())) return SQLITE_ERROR;
  const EVP_MD* md = digests[static_cast<std::size_t>(algorithm)];
  const int block = EVP_MD_get_block_size(md);
  if (!key || key_sz <= 0 || key_sz > block) {
    return stock_table.hmac(stock_ctx(ctx), algorithm, key, key_sz, in, in_sz, in2, in2_sz, out);
  }
  auto* codec = static_cast<CodecCrypto*>(ctx);
  std::array<unsigned char, MAX_BLOCK> pad{};
  std::array<unsigned char, MAX_DIGEST> inner{};
  auto padded = [&](unsigned char fill) {
    std::memset(pad.data(), fill, static_cast<std::size_t>(block));
    for (int i = 0; i < key_sz; ++i) pad[static_cast<std::size_t>(i)] ^= key[i];
    return pad.data();
  };
  unsigned int inner_size = 0, outer_size = 0;
  const bool ok =
      EVP_DigestInit_ex2(codec->inner, md, nullptr) &&
      EVP_DigestUpdate(codec->inner, padded(0x36), static_cast<std::size_t>(block)) &&
      EVP_DigestUpdate(codec->inner, in, static_cast<std::size_t>(in_sz)) &&
      (!in2 || EVP_DigestUpdate(codec->inner, in2, static_cast<std::size_t>(in2_sz))) &&
      EVP_DigestFinal_ex(codec->inner, inner.data(), &inner_size) && EVP_DigestInit_ex2(codec->outer, md, nullptr) &&
      EVP_DigestUpdate(codec->outer, padded(0x5c), static_cast<std::size_t>(block)) &&
      EVP_DigestUpdate(codec->outer, inner.data(), inner_size) && EVP_DigestFinal_ex(codec->outer, out, &outer_size);
  OPENSSL_cleanse(pad.data(), pad.size());
  OPENSSL_cleanse(inner.data(), inner.size());
  return ok ? SQLITE_OK : crypto_failed();
}

// AES-256-CBC without padding over `in_sz` bytes (whole blocks), in the direction of `mode`.
int page_crypt(void*, int mode, const unsigned char* key, int, const unsigned char* iv, const unsigned char* in,
               int in_sz, unsigned char* out) {
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  int written = 0, last = 0;
  const bool ok = cipher && EVP_CipherInit_ex2(cipher, page_cipher, key, iv, mode, nullptr) &&
                  EVP_CIPHER_CTX_set_padding(cipher, 0) && EVP_CipherUpdate(cipher, out, &written, in, in_sz) &&
                  EVP_CipherFinal_ex(cipher, out + written, &last) && written + last == in_sz;
  EVP_CIPHER_CTX_free(cipher);
  return ok ? SQLITE_OK : crypto_failed();
}

// Both calls against the stock ones on a page of fixed bytes, each HMAC algorithm and both
// directions of the cipher: the same bytes, or ours is not used.
bool agrees_with_stock(const sqlcipher_provider& ours) {
  void* ctx = nullptr;
  if (ours.ctx_init(&ctx) != SQLITE_OK) return false;
  std::array<unsigned char, 4096> page{}, mine{}, theirs{};
  std::array<unsigned char, 48> key{};
  std::array<unsigned char, MAX_DIGEST> mac_mine{}, mac_theirs{};
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<unsigned char>(i * 131 + 7);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 29 + 3);
  const unsigned char* iv = key.data() + 32;
  const unsigned char pgno[4] = {1, 2, 0, 0};
  bool same = true;
  for (int algorithm = 0; algorithm < static_cast<int>(digests.size()); ++algorithm) {
    const int size = stock_table.get_hmac_sz(nullptr, algorithm);
    same = same && size > 0 && size <= MAX_DIGEST &&
           ours.hmac(ctx, algorithm, key.data(), 32, page.data(), 4016, pgno, 4, mac_mine.data()) == SQLITE_OK &&
           stock_table.hmac(nullptr, algorithm, key.data(), 32, page.data(), 4016, pgno, 4, mac_theirs.data()) ==
               SQLITE_OK &&
           std::memcmp(mac_mine.data(), mac_theirs.data(), static_cast<std::size_t>(size)) == 0;
  }
  for (const int mode : {SQLCIPHER_ENCRYPT, SQLCIPHER_DECRYPT}) {
    same = same && ours.cipher(ctx, mode, key.data(), 32, iv, page.data(), 4000, mine.data()) == SQLITE_OK &&
           stock_table.cipher(nullptr, mode, key.data(), 32, iv, page.data(), 4000, theirs.data()) == SQLITE_OK &&
           std::memcmp(mine.data(), theirs.data(), 4000) == 0;
  }
  ours.ctx_free(&ctx);
  return same;
}

bool fetch_algorithms() {
  for (std::size_t i = 0; i < digests.size(); ++i) {
    digests[i] = EVP_MD_fetch(nullptr, HMAC_DIGESTS[i], nullptr);
    if (!digests[i] || EVP_MD_get_block_size(digests[i]) > MAX_BLOCK || EVP_MD_get_size(digests[i]) > MAX_DIGEST ||
        EVP_MD_get_size(digests[i]) != stock_table.get_hmac_sz(nullptr, static_cast<int>(i))) {
      return false;
    }
  }
  page_cipher = EVP_CIPHER_fetch(nullptr, stock_table.get_cipher(nullptr), nullptr);
  return page_cipher && EVP_CIPHER_get_key_length(page_cipher) == stock_table.get_key_sz(nullptr) &&
         EVP_CIPHER_get_iv_length(page_cipher) == stock_table.get_iv_sz(nullptr) &&
         EVP_CIPHER_get_block_size(page_cipher) == stock_table.get_block_sz(nullptr);
}

bool install() {
  if (sqlite3_initialize() != SQLITE_OK) return false;
  char* version = ::sqlcipher_version();
  const bool declared = version && std::string_view(version).starts_with(SQLCIPHER_DECLARED_VERSION);
  sqlite3_free(version);
  const sqlcipher_provider* current = sqlcipher_get_provider();
  if (!declared || !current || std::string_view(current->get_provider_name(nullptr)) != "openssl") return false;
  stock_table = *current;
  stock_table.next = nullptr;
  if (!fetch_algorithms()) {
    ERR_clear_error();
    return false;
  }

  // Freed by SQLCipher with its own at shutdown, so made by its allocator.
  auto* ours = static_cast<sqlcipher_provider*>(sqlcipher_malloc(sizeof(sqlcipher_provider)));
  if (!ours) return false;
  *ours = sqlcipher_provider{
      .init = nullptr,
      .shutdown = nullptr,
      .get_provider_name = stock_call<&sqlcipher_provider::get_provider_name>,
      .add_random = stock_call<&sqlcipher_provider::add_random>,
      .random = stock_call<&sqlcipher_provider::random>,
      .hmac = page_hmac,
      .kdf = stock_call<&sqlcipher_provider::kdf>,
      .cipher = page_crypt,
      .get_cipher = stock_call<&sqlcipher_provider::get_cipher>,
      .get_key_sz = stock_call<&sqlcipher_provider::get_key_sz>,
      .get_iv_sz = stock_call<&sqlcipher_provider::get_iv_sz>,
      .get_block_sz = stock_call<&sqlcipher_provider::get_block_sz>,
      .get_hmac_sz = stock_call<&sqlcipher_provider::get_hmac_sz>,
      .ctx_init = codec_init,
      .ctx_free = codec_free,
      .fips_status = stock_call<&sqlcipher_provider::fips_status>,
      .get_provider_version = stock_call<&sqlcipher_provider::get_provider_version>,
      .next = nullptr,
  };
  if (!agrees_with_stock(*ours) || sqlcipher_register_provider(ours) != SQLITE_OK) {
    ERR_clear_error();
    sqlcipher_free(ours, sizeof(sqlcipher_provider));
    return false;
  }
  return true;
}

}  // namespace

bool install_page_crypto() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] { installed = install(); });
  return installed;
}

}  // namespace kw::store
