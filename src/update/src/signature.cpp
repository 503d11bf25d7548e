// minisign signature check with libsodium.
#include "norvel/update/signature.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "norvel/semver/semver.hpp"
#include "norvel/url/url.hpp"

namespace norvel::update {
namespace {

// package_hasher reinterprets state_ as this type, so the build stops if libsodium's state is not
// 384 bytes with 64-byte alignment.
static_assert(sizeof(crypto_generichash_state) == 384 && alignof(crypto_generichash_state) == 64);

constexpr std::string_view trusted_prefix = "trusted comment: ";

tl::unexpected<error> sig_error(std::string message) {
  return tl::unexpected(error{errc::signature, std::move(message)});
}

// libsodium chooses its implementations once; without it nothing is verified.
bool sodium_ready() {
  // The function-local static runs sodium_init once, even with several threads. A result of 0
  // (first call) or 1 (already initialised) counts as ready, and -1 as failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits at line feeds; a carriage return just before a line feed is dropped. A text that ends
// with a line feed has no empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Example: "a\r\nb\n" gives "a" and "b", while "a\n\nb" keeps the empty middle line. A carriage
  // return at the very end, with no line feed after it, is kept. Empty text gives no lines.
  while (!text.empty()) {
    auto lf = text.find('\n');
    auto line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

template <std::size_t N>
tl::expected<std::array<std::uint8_t, N>, error> decode_exact(std::string_view text, const char* what) {
  auto bytes = base64_decode(text);
  if (!bytes) return sig_error(std::string(what) + ": " + bytes.error().message);
  // Any length but N fails, so callers can read fixed offsets from the array.
  if (bytes->size() != N) return sig_error(std::string(what) + " has the wrong length");
  std::array<std::uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, error> base64_decode(std::string_view text) {
  // The value of a digit of the RFC 4648 alphabet; -1 for any other byte (0x80-0xFF included).
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Empty text passes this check and decodes to no bytes.
  if (text.size() % 4 != 0) return sig_error("Base64 length is not a multiple of four");
  // Padding: at most two equals signs, only at the very end.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // An '=' left anywhere in digits, such as a third trailing one, is not a digit and fails below.
  const std::string_view digits = text.substr(0, text.size() - padding);
  std::vector<std::uint8_t> out;
  // Upper bound: three bytes per full group plus up to two from a partial one.
  out.reserve(digits.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : digits) {
    const int v = digit(c);
    if (v < 0) return sig_error("invalid Base64");
    // Four 6-bit digits fill 24 bits, written out as three bytes from the high end.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
      out.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  // A padded group holds two digits (one byte) or three (two bytes); its unused bits are zero, so
  // that every byte string has exactly one text.
  if (count == 2) {
    // Two digits give 12 bits: the byte is bits >> 4 and the 4 low bits must be zero.
    if ((bits & 0xF) != 0) return sig_error("invalid Base64");
    out.push_back(static_cast<std::uint8_t>(bits >> 4));
  } else if (count == 3) {
    // Three digits give 18 bits: two bytes from bits >> 10 and bits >> 2, with 2 low bits that
    // must be zero.
    if ((bits & 0x3) != 0) return sig_error("invalid Base64");
    out.push_back(static_cast<std::uint8_t>(bits >> 10));
    out.push_back(static_cast<std::uint8_t>(bits >> 2));
  }
  return out;
}

tl::expected<public_key, error> parse_public_key(std::string_view pubkey_base64) {
  // The key text is Base64 of a whole key file; that file's second line is Base64 again and holds
  // the raw key. Other lines are not read.
  auto file = base64_decode(pubkey_base64);
  if (!file) return sig_error("public key: " + file.error().message);
  auto lines = split_lines({reinterpret_cast<const char*>(file->data()), file->size()});
  if (lines.size() < 2) return sig_error("public key: the key file has fewer than two lines");
  auto raw = decode_exact<42>(lines[1], "public key");
  if (!raw) return tl::unexpected(raw.error());
  // Decoded layout: 2 algorithm bytes ("Ed" or "ED"), an 8-byte key id at offset 2 and the 32-byte
  // Ed25519 key at offset 10.
  if ((*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D')) return sig_error("public key: unknown algorithm");
  public_key key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

tl::expected<signature_file, error> parse_signature(std::string_view signature_base64) {
  auto file = base64_decode(signature_base64);
  if (!file) return sig_error("signature: " + file.error().message);
  std::string_view text{reinterpret_cast<const char*>(file->data()), file->size()};
  // The decoded file must be valid UTF-8 before its lines and trusted comment are used.
  if (!url::is_valid_utf8(text)) return sig_error("signature: the file is not UTF-8 text");
  auto lines = split_lines(text);
  // The first line is not checked, and lines after the fourth are ignored.
  if (lines.size() < 4) return sig_error("signature: the file has fewer than four lines");
  auto line2 = decode_exact<74>(lines[1], "signature");
  if (!line2) return tl::unexpected(line2.error());
  signature_file sig;
  // The 74 bytes are 2 algorithm bytes, an 8-byte key id and a 64-byte signature. "ED" marks a
  // signature made over the 64-byte hash of the package rather than over its bytes.
  if ((*line2)[0] != 'E' || ((*line2)[1] != 'd' && (*line2)[1] != 'D')) return sig_error("signature: unknown algorithm");
  sig.prehashed = (*line2)[1] == 'D';
  std::copy_n(line2->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(line2->begin() + 10, 64, sig.signature.begin());
  if (lines[2].substr(0, trusted_prefix.size()) != trusted_prefix) {
    return sig_error("signature: the third line is not a trusted comment");
  }
  sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = decode_exact<64>(lines[3], "global signature");
  if (!global) return tl::unexpected(global.error());
  sig.global_signature = *global;
  return sig;
}

package_hasher::package_hasher() {
  (void)sodium_ready();
  // Uses no key and a 64-byte output. update may be called any number of times with pieces of the
  // package before finish.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0, 64);
}

void package_hasher::update(std::span<const std::uint8_t> bytes) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()), bytes.data(), bytes.size());
}

std::array<std::uint8_t, 64> package_hasher::finish() {
  std::array<std::uint8_t, 64> digest{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), digest.data(), digest.size());
  return digest;
}

tl::expected<void, error> verify_package(const public_key& key, const signature_file& sig,
                                         std::span<const std::uint8_t> package, std::string_view expected_version,
                                         const std::array<std::uint8_t, 64>* digest) {
  if (!sodium_ready()) return sig_error("libsodium is not available");
  // Checked before any cryptography, so a signature from another key fails with its own message.
  if (key.key_id != sig.key_id) return sig_error("the signature was made with another key");

  int rc;
  if (sig.prehashed) {
    std::array<std::uint8_t, 64> computed;
    // A caller that hashed the package while reading it can pass that digest; it is used only for
    // prehashed signatures. computed is declared outside this branch, so digest still points to it
    // when the signature is checked.
    if (!digest) {
      package_hasher hasher;
      hasher.update(package);
      computed = hasher.finish();
      digest = &computed;
    }
    rc = crypto_sign_verify_detached(sig.signature.data(), digest->data(), digest->size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), package.data(), package.size(), key.key.data());
  }
  if (rc != 0) return sig_error("the package signature does not verify");

  // The global signature covers the 64 signature bytes followed by the trusted comment, which
  // binds the comment to that signature.
  std::vector<std::uint8_t> global_message(sig.signature.begin(), sig.signature.end());
  global_message.insert(global_message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global_message.data(), global_message.size(),
                                  key.key.data()) != 0) {
    return sig_error("the global signature does not verify");
  }

  // The first "version:" field binds the signature to one release.
  std::string_view comment = sig.trusted_comment;
  // Walks the tab-separated fields of the comment. A comment with no "version:" field passes this
  // step.
  while (true) {
    auto tab = comment.find('\t');
    auto field = comment.substr(0, tab);
    if (field.starts_with("version:")) {
      // 8 is the length of "version:".
      auto signed_version = field.substr(8);
      auto a = semver::parse_lenient_v(signed_version);
      auto b = semver::parse_lenient_v(expected_version);
      // When both sides parse as versions, the parsed values are compared; otherwise the texts
      // must match byte for byte.
      bool same = (a && b) ? *a == *b : signed_version == expected_version;
      if (!same) {
        return sig_error("the package was signed for version \"" + std::string(signed_version) + "\", not \"" +
                         std::string(expected_version) + "\"");
      }
      break;
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  return {};
}

tl::expected<void, error> verify_package(std::string_view pubkey_base64, std::string_view signature_base64,
                                         std::span<const std::uint8_t> package, std::string_view expected_version) {
  // Parse errors from either text are returned as they are, before any verification.
  auto key = parse_public_key(pubkey_base64);
  if (!key) return tl::unexpected(key.error());
  auto sig = parse_signature(signature_base64);
  if (!sig) return tl::unexpected(sig.error());
  return verify_package(*key, *sig, package, expected_version);
}

}  // namespace norvel::update
