// Signatures of update packages (minisign's format, checked with libsodium) and the order of
// semantic versions.
#include <sodium.h>

#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "kw_base/base64.hpp"
#include "updates/updates.hpp"

namespace kw::updates {
namespace {

// A signature text must open its first line with this prefix and its third with the next one,
// trailing space included; a key text needs just this one.
constexpr std::string_view UNTRUSTED = "untrusted comment: ";
constexpr std::string_view TRUSTED = "trusted comment: ";
constexpr std::size_t KEY_ID_BYTES = 8;
// The configuration's version rule.
constexpr std::string_view NO_SIGNED_VERSION =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
    "Re-sign and re-publish this release, or disable `requireSignedVersion`.";

std::unexpected<VerifyError> refuse(VerifyFailure kind, std::string message) {
  return std::unexpected(VerifyError{kind, std::move(message)});
}

// The lines of a text, without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  // A final line end adds no empty line, since the loop stops once nothing is left: "a\nb\n" gives
  // two lines. An empty line in the middle is kept. The results are views into `text`, so the
  // caller must keep it alive.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

struct PublicKey {
  std::array<unsigned char, KEY_ID_BYTES> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// The key is base64 twice over: the outer layer holds the text, and its second line decodes to 2
// algorithm bytes, 8 id bytes and 32 key bytes, 42 in all.
std::expected<PublicKey, VerifyError> read_key(std::string_view pubkey_b64) {
  auto bad = [] { return refuse(VerifyFailure::Key, "The update key could not be read."); };
  auto text = base64::decode(pubkey_b64);
  if (!text) return bad();
  const auto lines = lines_of(*text);
  if (lines.size() < 2 || !lines[0].starts_with(UNTRUSTED)) return bad();
  auto raw = base64::decode(lines[1]);
  // The exact size is checked before any copy, so both memcpy calls below stay inside `raw`.
  if (!raw || raw->size() != 2 + KEY_ID_BYTES + crypto_sign_PUBLICKEYBYTES || raw->substr(0, 2) != "Ed") return bad();
  PublicKey key;
  std::memcpy(key.id.data(), raw->data() + 2, KEY_ID_BYTES);
  std::memcpy(key.key.data(), raw->data() + 2 + KEY_ID_BYTES, crypto_sign_PUBLICKEYBYTES);
  return key;
}

// `signature` covers the digest of the package; `global` covers `signature` followed by the
// trusted comment. The algorithm is kept as read, for verify_package to judge.
struct Signature {
  std::string algorithm;
  std::array<unsigned char, KEY_ID_BYTES> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global{};
};

std::expected<Signature, VerifyError> read_signature(std::string_view signature_b64) {
  auto bad = [] { return refuse(VerifyFailure::Signature, "The update signature could not be read."); };
  auto text = base64::decode(signature_b64);
  if (!text) return bad();
  const auto lines = lines_of(*text);
  if (lines.size() < 4 || !lines[0].starts_with(UNTRUSTED) || !lines[2].starts_with(TRUSTED)) return bad();
  auto raw = base64::decode(lines[1]);
  auto global = base64::decode(lines[3]);
  if (!raw || raw->size() != 2 + KEY_ID_BYTES + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES) {
    return bad();
  }
  Signature sig;
  sig.algorithm = raw->substr(0, 2);
  std::memcpy(sig.key_id.data(), raw->data() + 2, KEY_ID_BYTES);
  std::memcpy(sig.signature.data(), raw->data() + 2 + KEY_ID_BYTES, crypto_sign_BYTES);
  // Copied, because the line is a view into `text`, which ends with this function. The prefix is
  // cut off since the global signature is checked over the comment without it.
  sig.trusted_comment = std::string(lines[2].substr(TRUSTED.size()));
  std::memcpy(sig.global.data(), global->data(), crypto_sign_BYTES);
  return sig;
}

// One pre-release identifier or a numeric part: digits only, no leading zero (but "0").
bool is_number(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return s.size() == 1 || s.front() != '0';
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  }
  return true;
}

// Empty parts are kept and there is at least one part, even for an empty text: "1..2" gives "1",
// "" and "2". The version rules depend on this to refuse such gaps.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// `pre` holds views into the text that was parsed, so a Version must not outlive it. An empty
// `pre` means a release.
struct Version {
  std::array<std::uint64_t, 3> core{};
  std::vector<std::string_view> pre;
};

std::optional<Version> parse_version(std::string_view text) {
  // Build metadata is cut first because it may hold a hyphen: in "1.2.3+a-b" the "-b" is no
  // pre-release. It is checked, then dropped, so it plays no part in the order.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.')) {
      if (!is_identifier(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  Version v;
  // Only the first hyphen separates; later ones belong to identifiers, so "1.0.0-rc-1.2" has
  // "rc-1" and "2".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = split(text.substr(dash + 1), '.');
    for (auto part : v.pre) {
      // "rc.01" is refused, while "rc.01a" passes because a letter makes the part textual.
      // compare_identifiers relies on numeric parts having no leading zero.
      const bool numeric = !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
      if (!is_identifier(part) || (numeric && !is_number(part))) return std::nullopt;
    }
    text = text.substr(0, dash);
  }
  const auto parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!is_number(parts[i])) return std::nullopt;
    // A part too large for 64 bits gives an error here and the version is refused instead of
    // wrapping around.
    const auto [end, ec] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), v.core[i]);
    if (ec != std::errc() || end != parts[i].data() + parts[i].size()) return std::nullopt;
  }
  return v;
}

int compare_identifiers(std::string_view a, std::string_view b) {
  const bool an = a.find_first_not_of("0123456789") == std::string_view::npos;
  const bool bn = b.find_first_not_of("0123456789") == std::string_view::npos;
  if (an && bn) {
    // Comparing lengths, then digits, orders numbers of any size without converting them: "9" is
    // shorter than "10", so it sorts first.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros
    return a == b ? 0 : (a < b ? -1 : 1);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers sort first
  return a == b ? 0 : (a < b ? -1 : 1);
}

}  // namespace

// Gives -1, 0 or 1, or nothing when either text is not a full version; callers must not take that
// for equal.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
  }
  // A pre-release sorts below its release.
  if (va->pre.empty() || vb->pre.empty()) {
    if (va->pre.empty() == vb->pre.empty()) return 0;
    return va->pre.empty() ? 1 : -1;
  }
  // The first differing identifier decides, so rc.2 is below rc.10. When all shared ones match,
  // the version with fewer is lower: alpha is below alpha.1.
  for (std::size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i) {
    if (int c = compare_identifiers(va->pre[i], vb->pre[i]); c != 0) return c;
  }
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

std::expected<void, VerifyError> verify_package(std::string_view bytes, std::string_view signature_b64,
                                                std::string_view pubkey_b64, std::string_view version) {
  // sodium_init gives 1 when the library is already set up, so only a negative result is a failure
  // and repeated calls are fine.
  if (sodium_init() < 0) return refuse(VerifyFailure::Signature, "The signature library could not be set up.");
  auto key = read_key(pubkey_b64);
  if (!key) return std::unexpected(key.error());
  auto sig = read_signature(signature_b64);
  if (!sig) return std::unexpected(sig.error());
  // Case matters: "ED" marks a signature over a hash of the package, while the key's own mark is
  // "Ed".
  if (sig->algorithm != "ED") {
    return refuse(VerifyFailure::Signature, "The update signature is not a prehashed minisign signature.");
  }
  if (sig->key_id != key->id) return refuse(VerifyFailure::Signature, "The update was signed with another key.");

  // An unkeyed 64-byte BLAKE2b digest, which is what a prehashed signature signs in place of the
  // package bytes.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                     nullptr, 0);
  if (crypto_sign_verify_detached(sig->signature.data(), digest.data(), digest.size(), key->key.data()) != 0) {
    return refuse(VerifyFailure::Signature, "The update signature does not match the package.");
  }
  // Signing the signature bytes together with the comment ties the two: a comment taken from
  // another release's signature fails here. Only after this check may the version in the comment
  // be believed.
  std::string signed_comment(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
  signed_comment += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global.data(), reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key->key.data()) != 0) {
    return refuse(VerifyFailure::Signature, "The trusted comment of the update signature does not verify.");
  }

  // One whole field must name the version: a prefix test would let "version:1.2.30" pass for 1.2.3.
  constexpr std::string_view field = "version:";
  std::optional<std::string_view> signed_version;
  // The comment's fields are separated by tabs. An exact text match ends the search with success;
  // otherwise the last version seen goes into the refusal message.
  for (auto part : split(sig->trusted_comment, '\t')) {
    if (!part.starts_with(field)) continue;
    if (part.substr(field.size()) == version) return {};
    signed_version = part.substr(field.size());
  }
  if (!signed_version) return refuse(VerifyFailure::Version, std::string(NO_SIGNED_VERSION));
  return refuse(VerifyFailure::Version,
                fmt::format("The update signature was made for version {}, not {}.", *signed_version, version));
}

}  // namespace kw::updates
