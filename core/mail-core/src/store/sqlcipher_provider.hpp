// SQLCipher's crypto provider table and the calls that find and register a provider, as the
// pinned amalgamation (SQLCipher 4.14, see third_party/sqlcipher) declares them in its internal
// header; sqlite3.h has none of them. The fields' order and types must stay the library's:
// `install_page_crypto` uses them only on the version declared here (SQLCIPHER_DECLARED_VERSION).
#pragma once

#include <sqlite3.h>

extern "C" {

struct sqlcipher_provider {
  int (*init)(void);
  void (*shutdown)(void);
  const char* (*get_provider_name)(void* ctx);
  int (*add_random)(void* ctx, const void* buffer, int length);
  int (*random)(void* ctx, void* buffer, int length);
  int (*hmac)(void* ctx, int algorithm, const unsigned char* hmac_key, int key_sz, const unsigned char* in, int in_sz,
              const unsigned char* in2, int in2_sz, unsigned char* out);
  int (*kdf)(void* ctx, int algorithm, const unsigned char* pass, int pass_sz, const unsigned char* salt, int salt_sz,
             int workfactor, int key_sz, unsigned char* key);
  int (*cipher)(void* ctx, int mode, const unsigned char* key, int key_sz, const unsigned char* iv,
                const unsigned char* in, int in_sz, unsigned char* out);
  const char* (*get_cipher)(void* ctx);
  int (*get_key_sz)(void* ctx);
  int (*get_iv_sz)(void* ctx);
  int (*get_block_sz)(void* ctx);
  int (*get_hmac_sz)(void* ctx, int algorithm);
  int (*ctx_init)(void** ctx);
  int (*ctx_free)(void** ctx);
  int (*fips_status)(void* ctx);
  const char* (*get_provider_version)(void* ctx);
  sqlcipher_provider* next;
};

// Puts `p` first (the provider of the codecs made from then on); one already registered moves to
// the front without being initialised again.
int sqlcipher_register_provider(sqlcipher_provider* p);
sqlcipher_provider* sqlcipher_get_provider(void);
void* sqlcipher_malloc(sqlite3_uint64 size);
void sqlcipher_free(void* p, sqlite3_uint64 size);
// "4.14.0 community", from sqlite3_malloc (sqlite3_free it).
char* sqlcipher_version(void);

}  // extern "C"

// The version whose table is declared above.
inline constexpr const char* SQLCIPHER_DECLARED_VERSION = "4.14.";

// SQLCipher's numbers for its HMAC algorithms and cipher directions.
inline constexpr int SQLCIPHER_HMAC_SHA1 = 0;
inline constexpr int SQLCIPHER_HMAC_SHA256 = 1;
inline constexpr int SQLCIPHER_HMAC_SHA512 = 2;
inline constexpr int SQLCIPHER_DECRYPT = 0;
inline constexpr int SQLCIPHER_ENCRYPT = 1;
