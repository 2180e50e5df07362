#pragma once
// Minisign public keys and signatures, and the check of a package against
// them (Ed25519 through libsodium).
//
// A key setting is the Base64 text of a whole `.pub` file; the file's second
// line is Base64 of "Ed" ‖ key id (8 bytes) ‖ Ed25519 public key (32).
// A signature is a `.minisig` file of four lines: an untrusted comment (not
// checked), Base64 of algorithm (2) ‖ key id (8) ‖ signature (64),
// "trusted comment: " + text, and Base64 of the global signature over the
// signature bytes followed by that text. Algorithm "ED" signs the BLAKE2b-512
// hash of the package, "Ed" the package itself.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace kerno::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard Base64 with padding; no other characters.
support::Result<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// From the Base64 text of a `.pub` file.
support::Result<PublicKey> parse_public_key(std::string_view setting);
// From the text of a `.minisig` file (a CR before each LF is dropped).
support::Result<Signature> parse_signature(std::string_view file_text);

// Checks `data` against `sig` with `key`: key ids must match, then the
// signature over the package and the global signature over the trusted comment.
support::Status verify_signature(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data);

// The BLAKE2b-512 hash of a package fed piece by piece as it arrives, so an
// "ED" signature can be checked as soon as the last byte is in.
class PackageHash {
 public:
  PackageHash();
  ~PackageHash();
  PackageHash(const PackageHash&) = delete;
  PackageHash& operator=(const PackageHash&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, 64> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Key ids, then the global signature over the trusted comment: the comment
// can be trusted before any byte of the package is fetched.
support::Status verify_trusted_comment(const PublicKey& key, const Signature& sig);

// The version a trusted comment binds the package to: the value of its one
// `version:` field (fields are separated by spaces or tabs). A comment with no
// such field, two of them or a value that is not a version is refused.
support::Result<std::string> signed_version(std::string_view trusted_comment);

// As verify_signature for an "ED" signature, given the package's hash.
support::Status verify_prehashed(const PublicKey& key, const Signature& sig, const std::array<std::uint8_t, 64>& hash);

// Parses the manifest's `signature` (Base64 of the `.minisig` file) and the key
// setting, then verifies `data`. Fails closed on any fault.
support::Status verify_package(std::string_view key_setting, std::string_view signature_setting,
                               std::span<const std::uint8_t> data);

// Hex text of a key id, most significant byte first, as minisign prints it.
std::string key_id_hex(const std::array<std::uint8_t, 8>& id);

}  // namespace kerno::updater
