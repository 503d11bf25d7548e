// Fuzz target: update keys and signatures. A signature the fuzzer makes up never verifies; a key
// other than the signer's never verifies a genuine signature; a genuine signature verifies only its
// own package; a text decodes as Base64 only in its one canonical form.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../check.hpp"
#include "norvel/update/signature.hpp"

namespace {

using norvel::fuzz::check;
namespace update = norvel::update;

// The last enumerator, `count`, equals the number of real modes (five), so the first input byte
// modulo it selects one of them.
enum class mode : std::uint8_t { signature_text, key_text, package, signature_file, signature_line, count };

// The one package and version that the genuine signature covers. Every other package or version is
// expected to fail against it.
constexpr std::string_view PACKAGE = "norvel package";
constexpr std::string_view VERSION = "1.2.3";

// Example: 3 bytes give sodium_base64_encoded_len of 5, which is 4 characters plus the NUL that
// libsodium writes. The resize trims the string to the 4 characters.
std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string base64(std::string_view text) {
  return base64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A view over the same memory, so it is only valid while `text` lives. Nothing is copied.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A minisign-style key pair, deterministic for a given seed byte, so every run and every replayed
// input sees the same keys and the same genuine signature.
struct key_pair {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  std::string pubkey_text;  // the `pubkey` setting: Base64 of the key file

  // XOR with a fixed byte is one-to-one, so the two pairs built from different seed bytes also get
  // different 8-byte ids. The key file body is "Ed", then the id, then the public key.
  explicit key_pair(std::uint8_t seed_byte) {
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed;
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    id.fill(static_cast<std::uint8_t>(seed_byte ^ 0x5a));
    std::vector<std::uint8_t> raw{'E', 'd'};
    raw.insert(raw.end(), id.begin(), id.end());
    raw.insert(raw.end(), pk.begin(), pk.end());
    pubkey_text = base64("untrusted comment: minisign public key\n" + base64(raw) + "\n");
  }

  // A signature file in its decoded form, line 2 and the trusted comment given.
  static std::string file(std::span<const std::uint8_t> line2, std::string_view trusted,
                          std::span<const std::uint8_t> global) {
    // The decoded form has four lines: an untrusted comment, Base64 of `line2`, the trusted
    // comment, and Base64 of the global signature. The caller Base64-encodes the whole text once
    // more.
    return "untrusted comment: signature\n" + base64(line2) + "\ntrusted comment: " + std::string(trusted) + "\n" +
           base64(global) + "\n";
  }

  // The genuine signature ("ED": over the BLAKE2b-512 digest) of `package` for `version`.
  std::string sign(std::string_view package, std::string_view version) const {
    // The package is signed through its 64-byte digest, not its raw bytes. `line2` is "ED", then
    // the key id, then that signature.
    std::array<std::uint8_t, 64> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes_of(package).data(), package.size(), nullptr, 0);
    std::vector<std::uint8_t> line2{'E', 'D'};
    line2.insert(line2.end(), id.begin(), id.end());
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk.data());
    line2.insert(line2.end(), sig.begin(), sig.end());
    // The global signature covers the first signature followed by the trusted comment text. A
    // change to either one invalidates it.
    const std::string trusted = "timestamp:1700000000\tfile:norvel.deb\tversion:" + std::string(version);
    std::vector<std::uint8_t> global_message(sig.begin(), sig.end());
    global_message.insert(global_message.end(), trusted.begin(), trusted.end());
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(), sk.data());
    return base64(file(line2, trusted, global));
  }
};

// The member order matters: `genuine` is initialised from `signer`, so `signer` must be declared
// above it.
struct keys {
  key_pair never_signs{0x11};  // its secret key signs nothing
  key_pair signer{0x22};
  std::string genuine = signer.sign(PACKAGE, VERSION);
};

// Built once, on first use. sodium_init must succeed before any key is derived, which is why the
// check runs inside the initialiser ahead of constructing `keys`.
const keys& fixed_keys() {
  static const keys k = [] {
    check(sodium_init() >= 0, "libsodium starts");
    return keys{};
  }();
  return k;
}

// A decoded text must encode back to exactly itself, so any second spelling of the same bytes that
// the decoder accepts aborts the run.
void check_base64(std::string_view text) {
  auto decoded = update::base64_decode(text);
  if (decoded) check(base64(*decoded) == text, "Base64 decodes only its canonical text");
}

// Any error from verify_package, whatever its kind, counts as not verified.
bool verifies(std::string_view pubkey, std::string_view signature, std::string_view package,
              std::string_view version) {
  return update::verify_package(pubkey, signature, bytes_of(package), version).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The keys are built before the empty-input return, so even the first, empty input sets them up.
  const auto& k = fixed_keys();
  if (size == 0) return 0;
  // Example: a first byte of 7 gives 7 % 5 = 2, which selects `package`. The remaining bytes are
  // the payload.
  const auto m = static_cast<mode>(data[0] % static_cast<std::uint8_t>(mode::count));
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  switch (m) {
    case mode::signature_text:  // a made-up signature text
      check_base64(rest);
      (void)update::parse_signature(rest);
      // The same text is tried against a key that never signed anything and against the real
      // signer's key with a different package; neither may succeed.
      check(!verifies(k.never_signs.pubkey_text, rest, PACKAGE, VERSION), "a made-up signature never verifies");
      check(!verifies(k.signer.pubkey_text, rest, "another package", VERSION), "a made-up signature never verifies");
      break;
    case mode::key_text: {  // a made-up key against the genuine signature
      check_base64(rest);
      auto key = update::parse_public_key(rest);
      // If a made-up key verifies the genuine signature, the key must parse to exactly the
      // signer's public key bytes.
      if (verifies(rest, k.genuine, PACKAGE, VERSION))
        check(key && key->key == k.signer.pk, "only the signer's key verifies its signature");
      break;
    }
    case mode::package: {  // the genuine signature against a made-up package and version
      // The payload is the package up to the first NUL and the version after it. Without a NUL,
      // the version stays the genuine one, so only the package varies.
      const auto nul = rest.find('\0');
      const auto package = rest.substr(0, nul);
      const auto version = nul == std::string_view::npos ? VERSION : rest.substr(nul + 1);
      const bool ok = verifies(k.signer.pubkey_text, k.genuine, package, version);
      // Two directions are checked: a success implies the package matched, and the exact package
      // with the exact version must succeed.
      if (ok) check(package == PACKAGE, "the genuine signature verifies only its own package");
      if (package == PACKAGE && version == VERSION) check(ok, "the genuine signature verifies its package");
      break;
    }
    case mode::signature_file:  // the decoded signature file made up
      // The payload is used as the decoded file text, which lets the fuzzer build the line
      // structure itself.
      check(!verifies(k.never_signs.pubkey_text, base64(rest), PACKAGE, VERSION), "a made-up signature never verifies");
      break;
    case mode::signature_line: {  // well-formed, with the key's id, signature bytes made up
      // The payload's parity chooses between "ED" (odd size) and "Ed" (even size), so both
      // algorithm markers are exercised with the signer's real id.
      std::vector<std::uint8_t> line2{'E', static_cast<std::uint8_t>(rest.size() % 2 ? 'D' : 'd')};
      line2.insert(line2.end(), k.signer.id.begin(), k.signer.id.end());
      std::array<std::uint8_t, 64> sig{}, global{};
      const auto made_up = bytes_of(rest);
      // Example: a 70-byte payload fills the 64-byte signature, and its last 6 bytes start the
      // global signature; the rest stays zero. Bytes beyond 128 are dropped.
      std::copy_n(made_up.begin(), std::min<std::size_t>(sig.size(), made_up.size()), sig.begin());
      if (made_up.size() > sig.size())
        std::copy_n(made_up.begin() + sig.size(), std::min<std::size_t>(global.size(), made_up.size() - sig.size()),
                    global.begin());
      line2.insert(line2.end(), sig.begin(), sig.end());
      // The trusted comment here is only the version field, unlike the genuine signature's
      // comment.
      const std::string trusted = "version:" + std::string(VERSION);
      const auto text = base64(key_pair::file(line2, trusted, global));
      check(!verifies(k.signer.pubkey_text, text, PACKAGE, VERSION), "made-up signature bytes never verify");
      break;
    }
    // Never reached, because the modulo above yields 0 to 4. It only keeps the switch covering
    // every enumerator.
    case mode::count:
      break;
  }
  return 0;
}
