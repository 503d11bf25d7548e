// minisign signatures of update packages: strict Base64, the public key, the signature file and
// its check (Ed25519 over the bytes or over their BLAKE2b-512 digest, the global signature over
// the trusted comment, the version binding). Stateless; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "norvel/update/error.hpp"

namespace norvel::update {

// Standard Base64 (RFC 4648, "+" and "/"), length a multiple of four, padding required, no
// white space, unused bits zero.
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, error> base64_decode(std::string_view text);

struct public_key {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The `pubkey` setting: Base64 of the two-line key file whose second line is Base64 of
// "Ed" (second letter in either case), the key id and the Ed25519 key.
[[nodiscard]] tl::expected<public_key, error> parse_public_key(std::string_view pubkey_base64);

struct signature_file {
  bool prehashed = false;                     // "ED": signs the BLAKE2b-512 digest
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;                // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The manifest's "signature": Base64 of a UTF-8 minisign signature file of at least four lines.
[[nodiscard]] tl::expected<signature_file, error> parse_signature(std::string_view signature_base64);

// The BLAKE2b-512 digest of a package, computed in pieces (the download hashes as bytes arrive).
class package_hasher {
 public:
  package_hasher();
  void update(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, 64> finish();

 private:
  alignas(64) std::array<unsigned char, 384> state_{};  // crypto_generichash_state
};

// Checks a package against a signature and key: key ids first, then the package signature, the
// global signature, and the first "version:" field of the trusted comment against
// `expected_version` (as semantic versions when both parse, else byte for byte).
// `digest` may carry the package's BLAKE2b-512 digest when it is already known ("ED" only).
[[nodiscard]] tl::expected<void, error> verify_package(const public_key& key, const signature_file& sig,
                                                       std::span<const std::uint8_t> package,
                                                       std::string_view expected_version,
                                                       const std::array<std::uint8_t, 64>* digest = nullptr);

// All of the above from the texts.
[[nodiscard]] tl::expected<void, error> verify_package(std::string_view pubkey_base64,
                                                       std::string_view signature_base64,
                                                       std::span<const std::uint8_t> package,
                                                       std::string_view expected_version);

}  // namespace norvel::update
