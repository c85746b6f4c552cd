// A certificate authority made at test time, for the fake service's TLS mode.
//
//   kw::test::TestCa ca;                        // a CA and a certificate for 127.0.0.1 it signed
//   kw::test::FakeService fake(ca);             // https://127.0.0.1:<port>
//   client trusts ca.ca_file() ...
//
// Keys are P-256, certificates valid from an hour ago for a day; nothing is kept after the
// object goes away.
#pragma once

#include <filesystem>

namespace kw::test {

class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The CA's certificate (PEM): the trust store of a client that talks to the fake.
  const std::filesystem::path& ca_file() const { return ca_; }
  // The server's certificate (subject alternative names IP 127.0.0.1 and DNS localhost) and key.
  const std::filesystem::path& cert_file() const { return cert_; }
  const std::filesystem::path& key_file() const { return key_; }

 private:
  std::filesystem::path dir_;  // made for the files below, removed with them
  std::filesystem::path ca_, cert_, key_;
};

}  // namespace kw::test
