// The store's page crypto: SQLCipher's own OpenSSL provider, with the two calls every page read and
// write makes (the page HMAC and the AES-CBC cipher) on algorithms fetched from OpenSSL once.
#pragma once

namespace kw::store {

// Puts the provider in place for the connections keyed after it, once per process; later calls
// only answer. Everything but those two calls is the stock provider's, and both compute the same
// bytes with the same algorithms, so stores read and written either way are the same files. The
// stock provider stays when the library is not the SQLCipher version whose provider table
// store/sqlcipher_provider.hpp declares, or when a check of both calls against the stock ones at
// start differs: then false.
bool install_page_crypto();

}  // namespace kw::store
