/*
 * Makes a throwaway certificate authority and a server certificate signed by it, then writes both
 * certificates and the server's key as PEM files into a fresh folder. The constructor makes the
 * folder while initialising the paths. It builds the CA before the server certificate, which takes
 * its issuer name, key identifier and signature from it. The CA's private key stays in memory and
 * is freed when the constructor ends. A failure caught by check is thrown as a runtime_error.
 */
#include "fake_tls.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kw::test {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  check(key != nullptr, "key");
  return key;
}

// The context carries both certificates because "hash" is computed from the subject's key and
// "keyid" is read from the issuer.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
  // X509_add_ext stores a copy, so the extension made here is still ours to free.
  X509_EXTENSION_free(ext);
}

// A null issuer gives a self-signed CA; otherwise the result is a server certificate under that
// issuer.
Cert new_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new(), &X509_free);
  check(cert != nullptr, "certificate");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers every field and extension set above.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signature");
  return cert;
}

template <class Write>
void write_pem(const std::filesystem::path& path, Write write) {
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "file");
  // The result is kept until the file is closed, since check may throw.
  const bool ok = write(f) == 1;
  std::fclose(f);
  check(ok, "PEM");
}

std::filesystem::path make_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kw-ca-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the pattern then holds the real path.
  check(::mkdtemp(pattern.data()) != nullptr, "folder");
  return pattern;
}

}  // namespace

TestCa::TestCa()
    : dir_(make_folder()), ca_(dir_ / "ca.pem"), cert_(dir_ / "server.pem"), key_(dir_ / "server-key.pem") {
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "Kestrelwing test CA", 1, nullptr, nullptr);
  Key server_key = new_key();
  Cert server = new_cert(server_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get());
  write_pem(ca_, [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
  write_pem(cert_, [&](FILE* f) { return PEM_write_X509(f, server.get()); });
  write_pem(key_,
            [&](FILE* f) { return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
}

TestCa::~TestCa() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace kw::test
