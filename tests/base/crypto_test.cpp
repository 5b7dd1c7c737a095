#include "base/crypto.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::string_literals;

TEST(Hex, RoundTripsEveryByte) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  EXPECT_EQ(to_hex("\x00\x7f\xff"s), "007fff");
  EXPECT_EQ(from_hex(to_hex(bytes)), bytes);
  EXPECT_EQ(from_hex("ABcd"), "\xab\xcd");
  EXPECT_EQ(from_hex(""), "");
}

TEST(Hex, RefusesWhatIsNoHex) {
  for (const std::string_view text : {"abc", "zz", "0g", "a ", "-1"}) {
    EXPECT_EQ(from_hex(text), std::nullopt) << text;
  }
}

TEST(Base64, EncodesWithPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& [bytes, encoded] : cases) EXPECT_EQ(to_base64(bytes), encoded) << bytes;
}

TEST(Digests, MatchPublishedVectors) {
  EXPECT_EQ(to_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(to_hex(hmac_sha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  // Piece by piece, the same as at once.
  Sha256 pieces;
  for (const char* piece : {"a", "", "bc"}) pieces.update(piece);
  EXPECT_EQ(to_hex(pieces.digest()), to_hex(sha256("abc")));
}

TEST(EqualInConstantTime, ComparesWholeTexts) {
  EXPECT_TRUE(equal_in_constant_time("", ""));
  EXPECT_TRUE(equal_in_constant_time("signature", "signature"));
  EXPECT_FALSE(equal_in_constant_time("signature", "signaturf"));
  EXPECT_FALSE(equal_in_constant_time("sig", "signature"));
  EXPECT_FALSE(equal_in_constant_time("signature", ""));
  EXPECT_FALSE(equal_in_constant_time("a\0b"s, "a\0c"s));
}

TEST(Uuid, RandomOnesAreVersionFourInLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string uuid = random_uuid();
    EXPECT_TRUE(is_uuid(uuid)) << uuid;
    EXPECT_EQ(uuid[14], '4') << uuid;
    EXPECT_THAT(std::string("89ab"), testing::HasSubstr(std::string(1, uuid[19]))) << uuid;
    EXPECT_THAT(uuid, testing::Not(testing::ContainsRegex("[A-F]")));
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 100U);
}

TEST(Uuid, RecognisesOnlyTheCanonicalForm) {
  EXPECT_TRUE(is_uuid("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_TRUE(is_uuid("123E4567-E89B-12D3-A456-426614174ABC"));
  for (const std::string_view text :
       {"", "123e4567e89b12d3a456426614174000", "123e4567-e89b-12d3-a456-42661417400",
        "123e4567-e89b-12d3-a456-4266141740000", "123e4567-e89b-12d3-a456_426614174000",
        "{123e4567-e89b-12d3-a456-426614174000}", "123e4567-e89b-12d3-a456-42661417400g",
        "123e45-67e89b-12d3-a456-426614174000"}) {
    EXPECT_FALSE(is_uuid(text)) << text;
  }
}

class SealerTest : public testing::Test {
 protected:
  const Sealer sealer{"secret key", "record keys"};
};

TEST_F(SealerTest, OpensWhatItSealed) {
  for (const std::string& plaintext : {""s, "42"s, "a\0b\xff"s, std::string(10000, 'x')}) {
    const std::string sealed = sealer.seal(plaintext);
    EXPECT_EQ(sealed.size(), 2 * (12 + plaintext.size() + 16));
    EXPECT_EQ(sealer.open(sealed), plaintext);
    EXPECT_EQ(Sealer("secret key", "record keys").open(sealed), plaintext);
  }
}

TEST_F(SealerTest, EqualPlaintextsSealAlike) {
  EXPECT_EQ(sealer.seal("record 7"), sealer.seal("record 7"));
  EXPECT_NE(sealer.seal("record 7"), sealer.seal("record 8"));
  // Different plaintexts use different nonces.
  EXPECT_NE(sealer.seal("record 7").substr(0, 24), sealer.seal("record 8").substr(0, 24));
}

TEST_F(SealerTest, OpensNothingForAnotherPurposeOrSecret) {
  const std::string sealed = sealer.seal("record 7");
  EXPECT_EQ(Sealer("secret key", "passwords").open(sealed), std::nullopt);
  EXPECT_EQ(Sealer("other key", "record keys").open(sealed), std::nullopt);
  EXPECT_NE(Sealer("secret key", "passwords").seal("record 7"), sealed);
}

TEST_F(SealerTest, OpensNothingThatWasTamperedWith) {
  const std::string sealed = sealer.seal("record 7");
  // Every hex digit: in the nonce, the ciphertext and the tag.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string tampered = sealed;
    tampered[i] = tampered[i] == '0' ? '1' : '0';
    EXPECT_EQ(sealer.open(tampered), std::nullopt) << i;
  }
  for (const std::string& broken :
       {""s, "00"s, sealed.substr(0, 56 - 2), sealed.substr(2), sealed + "00", sealed.substr(1),
        "zz" + sealed.substr(2), sealer.seal("").substr(0, 54)}) {
    EXPECT_EQ(sealer.open(broken), std::nullopt) << broken;
  }
}

}  // namespace
}  // namespace base
