// Strict base64, the minisign file readers, and the signature check cross-checked against
// `minisign -V` on the same files.
#include <gtest/gtest.h>

#include "runtime/encoding.hpp"
#include "update/minisign.hpp"
#include "update/update_support.hpp"

namespace {

using namespace ulo_update;
using ulo_test::MinisignKey;
using ulo_test::TempDir;

struct B64Case {
  std::string text;
  bool ok;
  std::string want;  // the bytes, or the error text
};

// Offsets count from 0 and symbols are given as decimal byte values, so '*' in "AQ*D" is symbol 42
// at offset 2.
TEST(StrictBase64, DecodesCanonicalTextAndNamesEachFault) {
  // A bad symbol is reported ahead of a bad length: "AQ ID" and "AQIDB" both have five characters,
  // but only the second gets the length error. The last symbol's unused bits must be zero: in
  // "AQ==" Q is 010000 and its low four bits are clear, while R in "AR==" is 010001 and is
  // refused. Without that rule several texts would decode to the same bytes.
  const std::vector<B64Case> cases = {
      {"", true, ""},
      {"AQID", true, "\x01\x02\x03"},
      {"AQ==", true, "\x01"},
      {"AQI=", true, "\x01\x02"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"AQ", false, "Invalid padding"},
      {"AQ=", false, "Invalid padding"},
      {"AQID=", false, "Invalid padding"},
      {"AQ===", false, "Invalid padding"},
      {"A", false, "Invalid input length: 1"},
      {"AQIDB", false, "Invalid input length: 5"},
      {"AQ*D", false, "Invalid symbol 42, offset 2."},
      {"AQ ID", false, "Invalid symbol 32, offset 2."},
      {"AQID\n", false, "Invalid symbol 10, offset 4."},
      {"-_==", false, "Invalid symbol 45, offset 0."},
      // Bytes above 0x7F are no digits (libsodium 1.0.18 takes some of them for digits).
      {"AQ\xc3\xa9", false, "Invalid symbol 195, offset 2."},
      {"AQI\x80", false, "Invalid symbol 128, offset 3."},
      {"A=QD", false, "Invalid symbol 61, offset 1."},
      {"AR==", false, "Invalid last symbol 82, offset 1."},
      {"AQJ=", false, "Invalid last symbol 74, offset 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode_base64_strict(c.text);
    ASSERT_EQ(r.ok(), c.ok) << (r ? "" : r.error().message());
    if (c.ok) EXPECT_EQ(*r, c.want);
    else EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(StrictBase64, RuntimeDecoderRefusesBytesOutsideTheAlphabet) {
  EXPECT_FALSE(ulo::enc::base64_decode("AQ\xc3\xa9"));
  EXPECT_FALSE(ulo::enc::base64_decode("AQI\x80"));
  // The URL-safe decoder must hold to the same rule; the plain "AQID" after it shows that valid
  // input still decodes.
  EXPECT_FALSE(ulo::enc::base64url_decode("AQ\xff"));
  EXPECT_EQ(*ulo::enc::base64_decode("AQID"), "\x01\x02\x03");
}

std::string b64(std::string_view s) { return ulo::enc::base64_encode(s); }
// Builds 2 + 8 + 32 = 42 bytes: algorithm, key id and key. The key id and the key have different
// fill bytes, so a reader that splits them at the wrong place is noticed. An extra of 1 gives the
// 43-byte case.
std::string key_line(std::string_view alg, std::size_t extra = 0) {
  return b64(std::string(alg) + std::string(8, '\x11') + std::string(32 + extra, '\x22'));
}
// The 72 bytes are an 8-byte key id and a 64-byte signature, 74 with the algorithm. A length of 71
// therefore gives the 73-byte case.
std::string sig_line(std::string_view alg, std::size_t len = 72) {
  return b64(std::string(alg) + std::string(len, '\x33'));
}

struct FileCase {
  std::string name;
  std::string text;
  std::string error;  // empty: accepted
};

TEST(MinisignFiles, PublicKeyFileRules) {
  // Length and algorithm are separate faults with separate errors. Both "Ed" and "ED" are
  // accepted, but the first letter must be upper case.
  const std::vector<FileCase> cases = {
      {"two lines", "untrusted comment: k\n" + key_line("Ed") + "\n", ""},
      {"no final newline", "c\n" + key_line("Ed"), ""},
      {"CR LF", "c\r\n" + key_line("Ed") + "\r\n", ""},
      {"upper second letter", "c\n" + key_line("ED") + "\n", ""},
      {"one line", key_line("Ed"), std::string(kInvalidEncoding)},
      {"key line not base64", "c\nnot base64!\n", std::string(kInvalidEncoding)},
      {"41 bytes", "c\n" + b64("Ed" + std::string(39, 'x')) + "\n", std::string(kInvalidEncoding)},
      {"43 bytes", "c\n" + key_line("Ed", 1) + "\n", std::string(kInvalidEncoding)},
      {"other algorithm", "c\n" + key_line("Ex") + "\n", std::string(kUnsupportedAlgorithm)},
      {"lower first letter", "c\n" + key_line("ed") + "\n", std::string(kUnsupportedAlgorithm)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_public_key_file(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->key_id[0], 0x11);
      // Index 31 is the last byte of the key, so together with the first byte of the key id it
      // checks both ends of the split.
      EXPECT_EQ(r->key[31], 0x22);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(MinisignFiles, SignatureFileRules) {
  const std::string global = b64(std::string(64, '\x44'));
  // "ED" marks a signature over the package's hash and "Ed" the legacy form over the package
  // itself. The global signature must decode to exactly 64 bytes, and an empty trusted comment is
  // allowed as long as its prefix is there.
  const std::vector<FileCase> cases = {
      {"prehashed", "c\n" + sig_line("ED") + "\ntrusted comment: t x\n" + global + "\n", ""},
      {"legacy", "c\n" + sig_line("Ed") + "\ntrusted comment: \n" + global + "\n", ""},
      {"three lines", "c\n" + sig_line("ED") + "\ntrusted comment: t\n", std::string(kInvalidEncoding)},
      {"no trusted prefix", "c\n" + sig_line("ED") + "\ntrusted: t\n" + global + "\n", std::string(kInvalidEncoding)},
      {"73-byte signature", "c\n" + sig_line("ED", 71) + "\ntrusted comment: t\n" + global + "\n",
       std::string(kInvalidEncoding)},
      {"63-byte global", "c\n" + sig_line("ED") + "\ntrusted comment: t\n" + b64(std::string(63, 'x')) + "\n",
       std::string(kInvalidEncoding)},
      {"global not base64", "c\n" + sig_line("ED") + "\ntrusted comment: t\n%%%%\n", std::string(kInvalidEncoding)},
      {"other algorithm", "c\n" + sig_line("EX") + "\ntrusted comment: t\n" + global + "\n",
       std::string(kUnsupportedAlgorithm)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_signature_file(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // The expected value is taken from the case's name, so a new accepted case with "ED" must be
      // covered here as well.
      EXPECT_EQ(r->prehashed(), c.name == "prehashed");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  auto t = parse_signature_file("c\n" + sig_line("ED") + "\ntrusted comment: a b\tc\n" + global);
  ASSERT_TRUE(t);
  // The prefix is cut off, and the blank and the tab inside the comment are kept as they are,
  // since the global signature covers this text.
  EXPECT_EQ(t->trusted_comment, "a b\tc");
}

TEST(MinisignFiles, OuterTextMustBeBase64OfUtf8) {
  auto bad = decode_public_key("@@@@");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid symbol 64, offset 0.");
  // FF and FE do not occur in UTF-8, so the outer base64 decodes and the text check refuses the
  // result. The error quotes the base64 input, not the unreadable bytes.
  auto binary = decode_signature(b64("\xff\xfe\x00x"));
  ASSERT_FALSE(binary);
  EXPECT_NE(binary.error().message().find(b64("\xff\xfe\x00x")), std::string::npos);
  EXPECT_NE(binary.error().message().find("must be the contents of the signature file as a string"), std::string::npos);
}

// The same files through our check and through `minisign -V`.
class Verification : public ::testing::Test {
protected:
  TempDir dir;
  // The key is made inside dir, so dir has to stay declared before it; members are initialised in
  // the order of declaration.
  MinisignKey key{dir.path(), "a"};
  std::filesystem::path package = dir / "package.tar.gz";
  // The explicit length of 20 (2 + 15 + 3) keeps the zero byte and the two after it, where a plain
  // literal would end at the zero.
  void SetUp() override { ulo_test::write_file(package, std::string("\x1f\x8b package bytes \x00\x01\x02", 20)); }

  // Ours and minisign's verdicts must agree; ours gives `want` (empty: accepted).
  void expect(const std::string& sig_text, const MinisignKey& with, const std::string& want) {
    auto sig_file = dir / "check.minisig";
    // minisign reads the plain signature file, while our check takes the same text in its outer
    // base64.
    ulo_test::write_file(sig_file, *ulo::enc::base64_decode(sig_text));
    auto ours = verify_update_signature(ulo_test::read_file(package), sig_text, with.pubkey_text());
    const bool theirs = ulo_test::minisign_accepts(with.pub, package, sig_file);
    EXPECT_EQ(ours.ok(), theirs) << "minisign -V disagrees";
    if (want.empty()) EXPECT_TRUE(ours) << ours.error().message();
    else {
      // A failed ASSERT leaves only this helper, and the calling test goes on with its next line.
      ASSERT_FALSE(ours);
      EXPECT_EQ(ours.error().message(), want);
    }
  }
};

TEST_F(Verification, PrehashedAndLegacySignaturesOfTheKeyAreAccepted) {
  expect(key.sign(package), key, "");
  expect(key.sign(package, /*legacy=*/true), key, "");
}

TEST_F(Verification, ATamperedPackageIsRefusedInBothForms) {
  // Both signatures are made before the package changes. Flipping one bit keeps the length, so
  // only the content can give it away.
  auto sig = key.sign(package);
  auto legacy = key.sign(package, true);
  auto bytes = ulo_test::read_file(package);
  bytes[5] = static_cast<char>(bytes[5] ^ 1);
  ulo_test::write_file(package, bytes);
  expect(sig, key, std::string(kVerificationFailed));
  expect(legacy, key, std::string(kVerificationFailed));
}

TEST_F(Verification, AnotherKeysSignatureIsRefusedByKeyId) {
  MinisignKey other(dir.path(), "b");
  // The error is the one for a wrong key and not the general failure, so a differing key id is
  // reported as such.
  expect(other.sign(package), key, std::string(kWrongKey));
}

TEST_F(Verification, AChangedTrustedCommentIsRefused) {
  auto file = *ulo::enc::base64_decode(key.sign(package, false, "release 1"));
  auto at = file.find("trusted comment: release 1");
  ASSERT_NE(at, std::string::npos);
  // 26 is the length of the old text, 17 for the prefix and 9 for "release 1". The package's own
  // signature stays valid; it is the global signature, which also covers the comment, that fails.
  file.replace(at, 26, "trusted comment: release 2");
  expect(b64(file), key, std::string(kVerificationFailed));
}

TEST_F(Verification, AFaultyPublicKeyIsReportedBeforeTheSignature) {
  // The arguments are package, signature and key, and both texts are faulty. The blank is at
  // offset 3 in "not base64" but at offset 4 in "also not base64", so the offset in the error
  // shows that the key was decoded first.
  auto r = verify_update_signature("x", "also not base64", "not base64");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid symbol 32, offset 3.");
}

}  // namespace
