#include "base/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace base {
namespace {

using ::testing::ElementsAre;

TEST(Text, TrimSplitJoinReplace) {
  EXPECT_EQ(trim(" \t a b \n"), "a b");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("xxaxx", "x"), "a");
  EXPECT_THAT(split("a,,b,", ","), ElementsAre("a", "", "b", ""));
  EXPECT_THAT(split("", ","), ElementsAre(""));
  EXPECT_THAT(split("a::b", "::"), ElementsAre("a", "b"));
  EXPECT_THAT(split("abc", ""), ElementsAre("abc"));
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(replace_all("a.b.c", ".", "::"), "a::b::c");
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replace_all("abc", "", "x"), "abc");
  EXPECT_TRUE(is_one_of("b", std::array{"a", "b"}));
  EXPECT_FALSE(is_one_of("c", std::array{"a", "b"}));
}

TEST(Text, LastSegmentIsTheUuidOfAnIri) {
  EXPECT_EQ(last_segment("/api/3/alerts/5f1c"), "5f1c");
  EXPECT_EQ(last_segment("/api/3/alerts/5f1c/"), "5f1c");
  EXPECT_EQ(last_segment("5f1c"), "5f1c");
  EXPECT_EQ(last_segment(""), "");
}

TEST(Text, ChangesCaseByUnicodeRules) {
  EXPECT_EQ(to_lower("Hello World 42"), "hello world 42");
  EXPECT_EQ(to_upper("Hello World 42"), "HELLO WORLD 42");
  EXPECT_EQ(to_lower("ÀÉÎ ΣΑΣ"), "àéî σας");
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(to_upper("ﬁ"), "FI");
}

TEST(Utf8, TellsValidFromInvalid) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"é € 😀", true},
      {"\xEF\xBF\xBD", true},      // U+FFFD itself
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xFF", false},
      {"\x80", false},
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xE2\x82", false},          // cut short
      {"a\xC3", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_utf8(text), valid) << text;
}

TEST(Utf8, ReplacesEachBadSequenceOnce) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"café", "café"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"\xE2\x82x", "\uFFFDx"},  // the start of a sequence counts once
      {"\xC0\xAF", "\uFFFD\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xF0\x9F\x98", "\uFFFD"},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(to_valid_utf8(bytes), valid) << bytes;
}

TEST(Utf8, CodePointsDecodeEncodeAndCount) {
  const std::string_view text = "aé€😀";
  std::size_t position = 0;
  std::vector<char32_t> code_points;
  while (position < text.size()) code_points.push_back(next_code_point(text, position));
  EXPECT_THAT(code_points, ElementsAre(U'a', U'é', U'€', U'😀'));

  std::string encoded;
  for (const char32_t code_point : code_points) append_utf8(encoded, code_point);
  EXPECT_EQ(encoded, text);
  std::string invalid;
  append_utf8(invalid, 0xD800);
  append_utf8(invalid, 0x110000);
  EXPECT_EQ(invalid, "\uFFFD\uFFFD");

  EXPECT_EQ(count_code_points(text), 4U);
  EXPECT_EQ(count_code_points("a\xFF"), 2U);
  EXPECT_EQ(first_code_points(text, 2), "aé");
  EXPECT_EQ(first_code_points(text, 10), text);
  EXPECT_EQ(first_code_points(text, 0), "");
}

TEST(Percent, EncodesAllButUnreservedAndDecodesLeniently) {
  EXPECT_EQ(percent_encode("a-b._~c"), "a-b._~c");
  EXPECT_EQ(percent_encode("a b/ü?&=%"), "a%20b%2F%C3%BC%3F%26%3D%25");
  EXPECT_EQ(percent_encode("a b/c", "/"), "a%20b/c");
  EXPECT_EQ(percent_decode("a%20b%2fc%C3%BC"), "a b/cü");
  EXPECT_EQ(percent_decode("100% sure %zz %4"), "100% sure %zz %4");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode(percent_encode("any ü text/?#")), "any ü text/?#");
}

}  // namespace
}  // namespace base
