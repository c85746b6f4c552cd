/*
 * Hashes a name and counter with SHA-256 and writes the first 16 digest bytes as a lowercase UUID
 * text, so equal inputs give equal ids.
 */
#include "fake_ids.hpp"

#include <array>

#include <openssl/evp.h>

namespace kw::test {

std::string counted_uuid(std::string_view name, std::uint64_t n) {
  const std::string input = std::string(name) + "/" + std::to_string(n);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha256(), nullptr);
  // The low four bits stay and the high four become 4: 0xAB turns into 0x4B.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x40);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 0x0F]);
  }
  return out;
}

}  // namespace kw::test
