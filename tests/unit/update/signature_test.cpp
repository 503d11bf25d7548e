// minisign signatures made by the real minisign program: prehashed and legacy, version binding,
// strict Base64, and malformed keys and signatures.
#include <gtest/gtest.h>

#include "norvel/update/signature.hpp"
#include "support.hpp"

namespace up = norvel::update;
namespace t = norvel::update::test;

namespace {

// The package bytes go to a file so that the minisign tool signs exactly the bytes held in
// `package`.
class Signature : public ::testing::Test {
 protected:
  void SetUp() override {
    package_path = dir.path() / "package.bin";
    t::write_file(package_path, package_text);
    package.assign(package_text.begin(), package_text.end());
  }
  std::string sign(const std::string& comment, bool legacy = false) { return key.sign(package_path, comment, legacy); }
  // Gives the decoded text of a Base64 signature or key, so its lines can be split, edited and
  // encoded again.
  std::string decoded(const std::string& b64) {
    auto bytes = up::base64_decode(b64);
    EXPECT_TRUE(bytes);
    return {bytes->begin(), bytes->end()};
  }

  t::temp_dir dir;
  t::minisign_key key{dir.path()};
  std::string package_text = "#!/bin/sh\necho installer\n";
  std::filesystem::path package_path;
  std::vector<std::uint8_t> package;
};

// Splits at '\n' without keeping it, and a final line feed adds no empty line: "a\nb\n" and "a\nb"
// both give {"a", "b"}. A '\r' before the '\n' stays on its line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    out.push_back(text.substr(start, lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& lines, const std::string& sep) {
  std::string out;
  for (const auto& l : lines) out += l + sep;
  return out;
}

}  // namespace

TEST_F(Signature, PrehashedAndLegacySignaturesOfTheRealTool) {
  for (bool legacy : {false, true}) {
    auto s = sign("timestamp:1700000000\tfile:package.bin\tversion:0.3.0", legacy);
    auto parsed = up::parse_signature(s);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_TRUE(up::verify_package(key.pubkey_setting(), s, package, "0.3.0")) << "legacy=" << legacy;
    // One changed byte fails either form.
    auto tampered = package;
    // Flipping the lowest bit of the last byte changes the content but not the length.
    tampered.back() ^= 1;
    auto r = up::verify_package(key.pubkey_setting(), s, tampered, "0.3.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, up::errc::signature);
  }
}

TEST_F(Signature, IncrementalDigestMatchesTheOneShotCheck) {
  auto s = up::parse_signature(sign("version:0.3.0"));
  auto k = up::parse_public_key(key.pubkey_setting());
  ASSERT_TRUE(s && k);
  // Feeding the hasher one byte at a time must give the same digest as hashing the whole package
  // at once.
  up::package_hasher hasher;
  for (auto b : package) hasher.update(std::span<const std::uint8_t>(&b, 1));
  auto digest = hasher.finish();
  EXPECT_TRUE(up::verify_package(*k, *s, package, "0.3.0", &digest));
  // The package is unchanged, so this failure shows that verify_package checks the digest it is
  // given rather than hashing the package again.
  digest[0] ^= 1;
  EXPECT_FALSE(up::verify_package(*k, *s, package, "0.3.0", &digest));
}

TEST_F(Signature, VersionBinding) {
  struct row { std::string comment; std::string expected_version; bool ok; };
  // Rows cover: a leading "v" is allowed; a missing version field passes; build metadata counts;
  // only the first version field counts; if neither side parses, the bytes are compared; an empty
  // value fails; the field must start after a tab.
  const std::vector<row> rows = {
      {"timestamp:1\tfile:package.bin\tversion:0.3.0", "0.3.0", true},
      {"timestamp:1\tfile:package.bin\tversion:0.3.1", "0.3.0", false},
      {"timestamp:1\tfile:package.bin\tversion:v0.3.0", "0.3.0", true},
      {"timestamp:1\tfile:package.bin", "0.3.0", true},
      {"version:0.3.0+build.1", "0.3.0", false},           // every part counts, build metadata too
      {"version:0.3.0\tversion:9.9.9", "0.3.0", true},     // only the first field counts
      {"version:not-a-version", "0.3.0", false},
      {"version:weird", "weird", true},                     // neither parses: byte for byte
      {"version:", "0.3.0", false},
      {"file:x version:0.3.1", "0.3.0", true},             // fields are split at tabs only
      {"xversion:0.3.1", "0.3.0", true},                   // the field must begin with it
  };
  for (const auto& [comment, expected, ok] : rows) {
    // Each row is signed anew, so only the trusted comment differs between rows.
    auto r = up::verify_package(key.pubkey_setting(), sign(comment), package, expected);
    EXPECT_EQ(r.has_value(), ok) << comment << (r ? "" : ": " + r.error().message);
  }
}

TEST_F(Signature, AnotherKeyIsRejectedByItsKeyId) {
  t::temp_dir other_dir;
  t::minisign_key other{other_dir.path()};
  auto s = other.sign(package_path, "version:0.3.0");
  // A signature from another key is refused by its key id, with a message that names "another
  // key".
  auto r = up::verify_package(key.pubkey_setting(), s, package, "0.3.0");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("another key"), std::string::npos) << r.error().message;

  // The same key id with another key's bytes fails the verification instead.
  auto mine = up::parse_public_key(key.pubkey_setting());
  auto theirs = up::parse_public_key(other.pubkey_setting());
  auto sig = up::parse_signature(s);
  ASSERT_TRUE(mine && theirs && sig);
  // With the key ids made equal, the id check passes and the failure comes from the signature
  // check, so the message no longer names another key.
  mine->key_id = theirs->key_id;
  r = up::verify_package(*mine, *sig, package, "0.3.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.find("another key"), std::string::npos);
}

TEST_F(Signature, TrustedCommentAndGlobalSignatureAreBound) {
  auto s = sign("timestamp:1\tversion:0.3.0");
  // Lines of the decoded file: index 2 holds the trusted comment and index 3 the global signature
  // that covers it.
  auto lines = lines_of(decoded(s));
  ASSERT_GE(lines.size(), 4u);
  // Another trusted comment under the same global signature: rejected.
  auto forged = lines;
  // The expected version matches the forged comment, so only the global signature can reject it.
  forged[2] = "trusted comment: timestamp:1\tversion:0.4.0";
  EXPECT_FALSE(up::verify_package(key.pubkey_setting(), t::base64(join(forged, "\n")), package, "0.4.0"));
  // CRLF line ends and a missing final line feed are the same file.
  EXPECT_TRUE(up::verify_package(key.pubkey_setting(), t::base64(join(lines, "\r\n")), package, "0.3.0"));
  auto no_final_lf = join(lines, "\n");
  // Drops the line feed that join put after the last line.
  no_final_lf.pop_back();
  EXPECT_TRUE(up::verify_package(key.pubkey_setting(), t::base64(no_final_lf), package, "0.3.0"));
}

TEST_F(Signature, MalformedSignatures) {
  auto good = sign("version:0.3.0");
  auto lines = lines_of(decoded(good));
  // Replaces one line of the signature file and encodes the whole file again.
  auto with = [&](std::size_t i, std::string replacement) {
    auto copy = lines;
    copy[i] = std::move(replacement);
    return t::base64(join(copy, "\n"));
  };
  auto line2 = decoded(lines[1]);
  // Replaces the two algorithm bytes at the start of the decoded signature line, then encodes that
  // line and the whole file again.
  auto alg = [&](std::string a) {
    auto raw = line2;
    raw.replace(0, 2, a);
    return with(1, t::base64(raw));
  };
  struct row { std::string why; std::string sig; };
  const std::vector<row> rows = {
      {"empty", ""},
      {"Base64 with a space", good.substr(0, 8) + " " + good.substr(9)},
      {"Base64 with a line break", good.substr(0, 8) + "\n" + good.substr(9)},
      {"URL-safe alphabet", [&] { auto s = t::base64(std::string(30, '\xfb')); for (auto& c : s) { if (c == '+') c = '-'; else if (c == '/') c = '_'; } return s; }()},
      {"three lines", t::base64(lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n")},
      {"not UTF-8", t::base64("\xff\xfe\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n")},
      {"short signature line", with(1, lines[1].substr(0, lines[1].size() - 4))},
      {"signature line not Base64", with(1, "!!!!")},
      {"unknown algorithm", alg("Xd")},
      {"lower-case algorithm", alg("ed")},
      {"no trusted-comment prefix", with(2, "trusted comment:version:0.3.0")},
      {"trusted-comment prefix in other case", with(2, "Trusted comment: version:0.3.0")},
      {"short global signature", with(3, t::base64(std::string(63, 'a')))},
      {"garbage", t::base64("hello")},
  };
  for (const auto& [why, sig] : rows) {
    auto r = up::verify_package(key.pubkey_setting(), sig, package, "0.3.0");
    // Each malformed form must fail with errc::signature and never pass.
    ASSERT_FALSE(r.has_value()) << why;
    EXPECT_EQ(r.error().code, up::errc::signature) << why;
  }
}

TEST_F(Signature, SignatureTextWithoutItsFinalEqualsSigns) {
  // A fifth line is ignored; it sets the length so that the Base64 text needs padding.
  auto file = decoded(sign("version:0.3.0"));
  // A file length that is a multiple of 3 gives Base64 without '='; one more byte, for example 300
  // bytes becoming 301, makes the text end in "==".
  if (file.size() % 3 == 0) file += "x";
  auto padded = t::base64(file);
  ASSERT_EQ(padded.back(), '=');
  EXPECT_TRUE(up::verify_package(key.pubkey_setting(), padded, package, "0.3.0"));
  while (padded.back() == '=') padded.pop_back();
  auto r = up::verify_package(key.pubkey_setting(), padded, package, "0.3.0");
  // Padding is required, so the same text without its '=' signs is rejected.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, up::errc::signature);
}

TEST_F(Signature, PublicKeyForms) {
  auto file = t::read_file(key.public_file);
  auto lines = lines_of(file);
  // The key file has a comment line and a Base64 line whose decoded bytes begin with the algorithm
  // "Ed".
  ASSERT_EQ(lines.size(), 2u);
  auto raw = decoded(lines[1]);
  ASSERT_EQ(raw.substr(0, 2), "Ed");
  auto s = sign("version:0.3.0");
  // The second letter of the key's algorithm is accepted in either case.
  auto upper = raw;
  upper[1] = 'D';
  // The key is Base64 inside a file that is itself Base64, so both layers are encoded again after
  // the edit.
  EXPECT_TRUE(up::verify_package(t::base64(lines[0] + "\n" + t::base64(upper) + "\n"), s, package, "0.3.0"));
  // The comment line is ignored; CRLF is accepted.
  EXPECT_TRUE(up::verify_package(t::base64("anything\r\n" + lines[1] + "\r\n"), s, package, "0.3.0"));

  struct row { std::string why; std::string pubkey; };
  auto wrong_alg = raw;
  wrong_alg[0] = 'X';
  // Keys of 41 bytes or one byte too long are refused, as is a setting whose last group "QQ==" was
  // cut to "QQ" and so lacks padding.
  const std::vector<row> rows = {
      {"one line", t::base64(lines[1] + "\n")},
      {"key not Base64 of the file", lines[1]},
      {"short key", t::base64(lines[0] + "\n" + t::base64(raw.substr(0, 41)) + "\n")},
      {"long key", t::base64(lines[0] + "\n" + t::base64(raw + "x") + "\n")},
      {"wrong algorithm", t::base64(lines[0] + "\n" + t::base64(wrong_alg) + "\n")},
      {"setting without padding", [&] { auto p = key.pubkey_setting() + "QQ=="; p.resize(p.size() - 2); return p; }()},
      {"empty", ""},
  };
  for (const auto& [why, pubkey] : rows) {
    auto r = up::verify_package(pubkey, s, package, "0.3.0");
    ASSERT_FALSE(r.has_value()) << why;
    EXPECT_EQ(r.error().code, up::errc::signature) << why;
  }
}

TEST(Base64, StrictStandardAlphabet) {
  using namespace std::literals;
  struct row { std::string_view text; bool ok; std::string_view decoded; };
  // Rows cover: padding is required; the bits left unused by the last digit must be zero; spaces,
  // text after the padding, the URL-safe alphabet and NUL or high bytes are all refused.
  const row rows[] = {
      {""sv, true, ""sv}, {"YQ=="sv, true, "a"sv}, {"YWI="sv, true, "ab"sv}, {"YWJj"sv, true, "abc"sv},
      {"+/+/"sv, true, "\xfb\xff\xbf"sv}, {"YQ"sv, false, {}}, {"YQ="sv, false, {}},
      {"YR=="sv, false, {}}, {"YWJ="sv, false, {}},  // non-zero unused bits
      {"Y Q=="sv, false, {}}, {"YQ==YQ=="sv, false, {}}, {"YWI=YWJj"sv, false, {}}, {"-_-_"sv, false, {}}, {"=YQ="sv, false, {}},
      {"A==="sv, false, {}}, {"===="sv, false, {}}, {"YQ\0="sv, false, {}},
      // Bytes outside the alphabet, high ones included, are not digits.
      {"YWJ\x80"sv, false, {}}, {"\xffWJj"sv, false, {}}, {"YW\xc3\xa9"sv, false, {}},
      // An empty text without any storage behind it.
      {std::string_view(), true, ""sv},
  };
  for (const auto& [text, ok, decoded] : rows) {
    auto r = up::base64_decode(text);
    // ASSERT stops at a wrong result before the decoded value is read.
    ASSERT_EQ(r.has_value(), ok) << text;
    if (ok) {
      EXPECT_EQ(std::string(r->begin(), r->end()), decoded) << text;
    }
  }
}
