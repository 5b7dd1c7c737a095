#include "base/literal.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/error.h"

namespace base {
namespace {

std::string literal_error(std::string_view text) {
  try {
    parse_literal(text);
  } catch (const Error& error) {
    return error.kind();
  }
  return "accepted";
}

TEST(ParseLiteral, ReadsPythonLiterals) {
  const std::pair<std::string_view, Value> cases[] = {
      {"None", nullptr},
      {"True", true},
      {"False", false},
      {" \t1\n", 1},
      {"-5", -5},
      {"- 5", -5},
      {"+5", 5},
      {"0", 0},
      {"000", 0},
      {"1_000", 1000},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"1.5", 1.5},
      {"1.0", 1.0},
      {"-0.0", -0.0},
      {"1e5", 1e5},
      {"1E-05", 1e-5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e+16", 1e16},
      {"'a'", "a"},
      {"\"it's\"", "it's"},
      {R"('both \' and "')", "both ' and \""},
      {R"('\n\t\r\\\a\b\f\v\0')", std::string("\n\t\r\\\a\b\f\v\0", 9)},
      {R"('\x41\u00e9\U0001F600\101')", "Aé😀A"},
      {R"('\d stays')", "\\d stays"},
      {"'café'", "café"},
      {"'a' \"b\"", "ab"},
      {"[]", List{}},
      {"[1, 'x', None]", List{1, "x", nullptr}},
      {"[1,]", List{1}},
      {"[\n  1,\n  2\n]", List{1, 2}},
      {"()", List{}},
      {"(1,)", List{1}},
      {"(1, 2)", List{1, 2}},
      {"(1)", 1},
      {"((1, 2))", List{1, 2}},
      {"{}", Map{}},
      {"{'a': 1, 'b': [True, {'c': None}]}", Map{{"a", 1}, {"b", List{true, Map{{"c", nullptr}}}}}},
      {"{'a': 1, 'a': 2, 'b': 3}", Map{{"a", 2}, {"b", 3}}},
      {"{'a': 1,}", Map{{"a", 1}}},
  };
  for (const auto& [text, value] : cases) {
    const std::optional<Value> read = try_parse_literal(text);
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_EQ(*read, value) << text;
    EXPECT_EQ(read->kind(), value.kind()) << text;
  }
}

TEST(ParseLiteral, ReadsKeysThatAreNoText) {
  const Value value =
      parse_literal("{1: 'a', 2.5: 'b', None: 'c', True: 'd', (1, 'x'): 'e', (2,): 'f'}");
  EXPECT_EQ(value.repr(), "{1: 'a', 2.5: 'b', None: 'c', True: 'd', (1, 'x'): 'e', (2,): 'f'}");
  EXPECT_TRUE(value.contains(map_key(1)));
  EXPECT_FALSE(value.contains("1"));
}

TEST(ParseLiteral, RefusesAnythingElse) {
  const std::string_view cases[] = {
      "",
      "   ",
      "hello world",
      "none",
      "nan",
      "inf",
      "-inf",
      "1e400",
      "-1e400",
      "99999999999999999999",
      "01",
      "0x10",
      "1j",
      "1_",
      "1__0",
      "1e",
      ".",
      "-",
      "--1",
      "True1",
      "1 2",
      "None None",
      "[1, 2",
      "[1 2]",
      "[,]",
      "(,)",
      "{'a' 1}",
      "{'a': }",
      "{1, 2}",
      "{[1]: 2}",
      "{{}: 2}",
      "'abc",
      "'a\nb'",
      "'\\x4'",
      "'\\U00110000'",
      "'\\N{DASH}'",
      "b'bytes'",
      "f(1)",
      "1 + 2",
      "[1] # note",
  };
  for (const std::string_view text : cases) {
    EXPECT_EQ(literal_error(text), "ValueError") << text;
    EXPECT_EQ(try_parse_literal(text), std::nullopt) << text;
  }
}

TEST(ParseLiteral, ReadsBackWhatReprWrites) {
  const Value cases[] = {
      nullptr,
      0.1,
      1e16,
      1e-5,
      123456789012345.0,
      -1.7976931348623157e308,
      5e-324,
      std::numeric_limits<std::int64_t>::max(),
      "",
      "it's",
      R"(both ' and ")",
      "\\ \n \t \r \x01 \x7f",
      "café \u00a0 \u200b \u2028 😀",
      List{1, 1.0, true, "1", List{}, Map{}},
      Map{{"a", Map{{"b", List{nullptr, Map{{"c", "d"}}}}}}, {"e", -2}},
      Map{{map_key(1), "int key"}, {map_key(nullptr), List{false}}},
  };
  for (const Value& value : cases) {
    const std::string repr = value.repr();
    const std::optional<Value> back = try_parse_literal(repr);
    ASSERT_TRUE(back.has_value()) << repr;
    EXPECT_EQ(*back, value) << repr;
    EXPECT_EQ(back->repr(), repr);
  }
}

TEST(ParseLiteral, NestingBeyondTheLimitIsAnErrorNotACrash) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(literal_error(nested(kMaxDepth)), "accepted");
  EXPECT_EQ(literal_error(nested(kMaxDepth + 1)), "RecursionError");
  EXPECT_EQ(literal_error(std::string(100000, '(')), "RecursionError");
  EXPECT_EQ(try_parse_literal(std::string(100000, '{')), std::nullopt);
}

TEST(ParseLiteral, SaysWhereItStopped) {
  try {
    parse_literal("[1, 2, x]");
    ADD_FAILURE() << "accepted";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "malformed literal at char 7: a name is no literal");
  }
}

}  // namespace
}  // namespace base
