/*
 * Reads minisign public keys and signature files and checks Ed25519 signatures with libsodium. A
 * key setting is Base64-decoded and split into lines by file_lines, and its second line is decoded
 * again into a key id and a key; a signature file's four lines become a Signature. Verification
 * checks the key id, then the detached signature over the package (or over its BLAKE2b-512 hash
 * for "ED"), then the global signature over the signature bytes and the trusted comment.
 * PackageHash builds that hash piece by piece for verify_prehashed, and verify_trusted_comment
 * lets signed_version be read from a comment already checked.
 */
#include "kerno/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "kerno/updater/semver.hpp"

namespace kerno::updater {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";

bool sodium_ready() {
  // sodium_init runs once per process through the function-local static, and its result is kept,
  // so a failed initialisation is reported to every later caller rather than retried.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Lines of a text file: split on LF, one CR before each LF dropped; a final
// LF does not start another line.
std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Example: "a\r\nb\n" gives "a" and "b"; "a\n\nb" gives "a", "" and "b"; empty text gives no
  // lines. Only a CR right before an LF is dropped, so a last line without an LF keeps a trailing
  // CR.
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

}  // namespace

support::Result<std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return support::fail("libsodium could not be initialised");
  // Room for 3 bytes per 4 characters plus 3 spare: a 4-character text gets a 6-byte buffer, len
  // reports 3, and the string is cut to that.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (text.empty()) return std::string();
  // With no characters to ignore, decoding stops at the first one outside the alphabet; the end
  // check refuses such text instead of accepting the decoded prefix.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return support::fail("invalid Base64");
  out.resize(len);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  (void)sodium_ready();
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string key_id_hex(const std::array<std::uint8_t, 8>& id) {
  std::string hex;
  // Walks the 8 bytes from the last to the first, so bytes 01 00 00 00 00 00 00 AB print as
  // "AB00000000000001".
  for (std::size_t i = id.size(); i-- > 0;) hex += fmt::format("{:02X}", id[i]);
  return hex;
}

support::Result<PublicKey> parse_public_key(std::string_view setting) {
  auto file = base64_decode(setting);
  if (!file) return support::fail("invalid public key: the setting is not Base64");
  auto lines = file_lines(*file);
  // The first line of the .pub file is not inspected; only the count of two lines is.
  if (lines.size() != 2) return support::fail("invalid public key: expected two lines");
  auto raw = base64_decode(lines[1]);
  if (!raw) return support::fail("invalid public key: the key line is not Base64");
  // 42 bytes are needed: 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key.
  if (raw->size() != 2 + 8 + 32) return support::fail("invalid public key: wrong length");
  if (raw->compare(0, 2, "Ed") != 0) return support::fail("invalid public key: unsupported algorithm");
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

support::Result<Signature> parse_signature(std::string_view file_text) {
  auto lines = file_lines(file_text);
  // A trailing LF does not add a fifth line, but a blank line anywhere does, and the file is then
  // refused.
  if (lines.size() != 4) return support::fail("invalid signature: expected four lines");
  if (lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix)
    return support::fail("invalid signature: no untrusted comment");
  auto raw = base64_decode(lines[1]);
  if (!raw) return support::fail("invalid signature: the signature line is not Base64");
  // 74 bytes are needed: algorithm (2), key id (8), signature (64).
  if (raw->size() != 2 + 8 + 64) return support::fail("invalid signature: wrong length");
  Signature sig;
  const std::string alg = raw->substr(0, 2);
  if (alg == "ED")
    sig.prehashed = true;
  else if (alg == "Ed")
    sig.prehashed = false;
  else
    return support::fail("invalid signature: unsupported algorithm");
  std::copy(raw->begin() + 2, raw->begin() + 10, sig.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), sig.signature.begin());
  if (lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix)
    return support::fail("invalid signature: no trusted comment");
  // Kept without its prefix and untrimmed, because the global signature covers exactly this text.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return support::fail("invalid signature: bad global signature");
  std::copy(global->begin(), global->end(), sig.global_signature.begin());
  return sig;
}

namespace {

// Key ids, then the signature over `message` and the global signature over
// the trusted comment.
support::Status check_key_id(const PublicKey& key, const Signature& sig) {
  if (!sodium_ready()) return support::fail("libsodium could not be initialised");
  if (key.key_id != sig.key_id)
    return support::fail(fmt::format("signature key id {} does not match the public key {}", key_id_hex(sig.key_id),
                                     key_id_hex(key.key_id)));
  return support::ok();
}

support::Status check_global(const PublicKey& key, const Signature& sig) {
  // The message for the global signature is the 64 signature bytes followed by the trusted comment
  // text.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return support::fail("trusted comment verification failed");
  return support::ok();
}

// The first failure is returned, so a key with the wrong id never reaches libsodium's verify, and
// the trusted comment is checked only after the package signature holds.
support::Status verify_message(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> message) {
  if (auto id = check_key_id(key, sig); !id) return id;
  if (crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(), key.key.data()) != 0)
    return support::fail("signature verification failed");
  return check_global(key, sig);
}

}  // namespace

support::Status verify_trusted_comment(const PublicKey& key, const Signature& sig) {
  if (auto id = check_key_id(key, sig); !id) return id;
  return check_global(key, sig);
}

support::Result<std::string> signed_version(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string_view> found;
  std::size_t at = 0;
  while (at < comment.size()) {
    // find_first_of gives npos after the last field, which is clamped to the size. Runs of
    // separators yield empty fields, which never match. Example: "timestamp:1 file:pkg
    // version:1.2.3" gives "1.2.3".
    const std::size_t end = std::min(comment.find_first_of(" \t", at), comment.size());
    const std::string_view field = comment.substr(at, end - at);
    if (field.substr(0, kField.size()) == kField) {
      // A second version field is refused even when both carry the same value.
      if (found) return support::fail("the signature's trusted comment names more than one version");
      found = field.substr(kField.size());
    }
    at = end + 1;
  }
  if (!found) return support::fail("the signature's trusted comment names no version");
  // The value must parse as a strict version; "version:" with nothing after it yields an empty
  // value and fails here.
  if (!parse_version(*found))
    return support::fail(fmt::format("the signature's trusted comment names an invalid version `{}`", *found));
  return std::string(*found);
}

struct PackageHash::State {
  crypto_generichash_state hash;
};

PackageHash::PackageHash() : state_(std::make_unique<State>()) {
  (void)sodium_ready();
  // crypto_generichash_BYTES_MAX is 64, the size of the array finish fills; with no key this is
  // plain BLAKE2b-512.
  crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}
PackageHash::~PackageHash() = default;

void PackageHash::update(std::span<const std::uint8_t> bytes) {
  crypto_generichash_update(&state_->hash, bytes.data(), bytes.size());
}

std::array<std::uint8_t, 64> PackageHash::finish() {
  std::array<std::uint8_t, 64> out{};
  crypto_generichash_final(&state_->hash, out.data(), out.size());
  return out;
}

support::Status verify_prehashed(const PublicKey& key, const Signature& sig, const std::array<std::uint8_t, 64>& hash) {
  // Only "ED" signatures sign a hash; an "Ed" one must be checked over the whole package through
  // verify_signature.
  if (!sig.prehashed) return support::fail("invalid signature: not a hashed signature");
  return verify_message(key, sig, hash);
}

support::Status verify_signature(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data) {
  // For "Ed" the data itself is verified; for "ED" it is first hashed in one call with the same
  // unkeyed 64-byte BLAKE2b that PackageHash computes.
  if (!sig.prehashed) return verify_message(key, sig, data);
  if (!sodium_ready()) return support::fail("libsodium could not be initialised");
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
  return verify_message(key, sig, hash);
}

support::Status verify_package(std::string_view key_setting, std::string_view signature_setting,
                               std::span<const std::uint8_t> data) {
  // Presence is checked before parsing, so an empty key and an empty signature each get their own
  // message; the key is parsed first.
  if (key_setting.empty()) return support::fail("no public key is configured");
  auto key = parse_public_key(key_setting);
  if (!key) return std::unexpected(key.error());
  if (signature_setting.empty()) return support::fail("the update has no signature");
  // The signature setting wraps the whole .minisig file in one more layer of Base64, which is
  // removed here before the lines are parsed.
  auto file = base64_decode(signature_setting);
  if (!file) return support::fail("invalid signature: not Base64");
  auto sig = parse_signature(*file);
  if (!sig) return std::unexpected(sig.error());
  return verify_signature(*key, *sig, data);
}

}  // namespace kerno::updater
