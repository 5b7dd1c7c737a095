#include "base/json.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"

namespace base {
namespace {

using ::testing::HasSubstr;

std::string decode_error(std::string_view text, JsonSyntax syntax = {}) {
  try {
    parse_json(text, syntax);
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), "JSONDecodeError");
    return error.what();
  }
  return "accepted";
}

std::string brackets(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseJson, KeepsKindsApart) {
  const Value value = parse_json(R"([1, 1.0, true, null, "1", -0, 1e2, 2.5E-3])");
  const List& items = value.as_list();
  EXPECT_EQ(items[0], Value(1));
  EXPECT_EQ(items[1], Value(1.0));
  EXPECT_TRUE(items[1].is_float());
  EXPECT_EQ(items[2], Value(true));
  EXPECT_TRUE(items[3].is_null());
  EXPECT_EQ(items[4], Value("1"));
  EXPECT_TRUE(items[5].is_integer());
  EXPECT_EQ(items[6], Value(100.0));
  EXPECT_EQ(items[7], Value(0.0025));
  EXPECT_EQ(to_json(value), R"([1,1.0,true,null,"1",0,100.0,0.0025])");
}

TEST(ParseJson, KeepsKeyOrderAndLetsTheLastOfARepeatedKeyWin) {
  const Value value = parse_json(R"({"b": 1, "a": {"z": [], "y": {}}, "c": 2, "b": 3})");
  EXPECT_EQ(value.repr(), "{'b': 3, 'a': {'z': [], 'y': {}}, 'c': 2}");
  EXPECT_EQ(to_json(value), R"({"b":3,"a":{"z":[],"y":{}},"c":2})");
}

TEST(ParseJson, ReadsEscapesAndUtf8) {
  EXPECT_EQ(parse_json(R"("a\"b\\c\/d\n\t\u00e9\ud83d\ude00")"), Value("a\"b\\c/d\n\té😀"));
  EXPECT_EQ(parse_json("\"caf\xC3\xA9\""), Value("café"));
  EXPECT_EQ(parse_json(" \n 7 \n "), Value(7));
}

TEST(ParseJson, NumbersBeyondSixtyFourBitsBecomeFloatsUnlessExact) {
  EXPECT_EQ(parse_json("9223372036854775807"), Value(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(parse_json("-9223372036854775808"), Value(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(parse_json("9223372036854775808"), Value(9223372036854775808.0));
  EXPECT_EQ(parse_json("123456789012345678901234567890"), Value(1.2345678901234568e29));
  // Read exactly, whatever the parser's own conversion gives.
  EXPECT_EQ(parse_json("0.1"), Value(0.1));
  EXPECT_EQ(parse_json("2.2250738585072011e-308"), Value(2.2250738585072011e-308));

  const JsonSyntax exact{.exact_integers = true};
  EXPECT_EQ(parse_json("9223372036854775807", exact),
            Value(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(parse_json("1e30", exact), Value(1e30));
  EXPECT_THAT(decode_error("[9223372036854775808]", exact), HasSubstr("integer beyond 64 bits"));
  EXPECT_THAT(decode_error("-99999999999999999999", exact), HasSubstr("integer beyond 64 bits"));
}

TEST(ParseJson, RefusesWhatIsNoStrictJson) {
  const std::string_view cases[] = {
      "",
      "   ",
      "[1,",
      "[1,]",
      R"({"a" 1})",
      R"({"a": 1,})",
      "[1] x",
      "{} {}",
      "NaN",
      "Infinity",
      "-Infinity",
      "1e400",
      "'a'",
      "[01]",
      "+1",
      ".5",
      "tru",
      "// note\n1",
      "\"a\tb\"",
      "\"line\nbreak\"",
      "\"\xFF\"",
      "\"\xC0\xAF\"",      // an overlong form
      "\"\xED\xA0\x80\"",  // a surrogate
      "\"\xE2\x82\"",      // cut short
      "\"\\x41\"",
  };
  for (const std::string_view text : cases) EXPECT_NE(decode_error(text), "accepted") << text;
}

TEST(ParseJson, SaysWhatIsWrongAndWhere) {
  EXPECT_THAT(decode_error("{\n  \"a\": x\n}"), HasSubstr("line 2 column 8 (char 9)"));
  EXPECT_THAT(decode_error("[1] 2"), HasSubstr("extra data"));
  EXPECT_THAT(decode_error("[1, 2"), HasSubstr("unexpected end"));
  EXPECT_THAT(decode_error("[\"ok\", \"\xFF\"]"), HasSubstr("invalid UTF-8: line 1 column 9"));
  EXPECT_THAT(decode_error("\"a\tb\""), HasSubstr("control character"));
  EXPECT_THAT(decode_error("1e999"), HasSubstr("out of range"));
}

TEST(ParseJson, AcceptsControlCharactersOnlyWhenAsked) {
  const JsonSyntax lenient{.control_characters = true};
  EXPECT_EQ(parse_json("{\"a\tb\": \"line\nbreak \\\"quoted\x01\\\"\"}", lenient),
            Value(Map{{"a\tb", "line\nbreak \"quoted\x01\""}}));
  EXPECT_EQ(parse_json("[1,\n\t2]", lenient), Value(List{1, 2}));
}

TEST(ParseJson, NestingBeyondTheLimitIsAnErrorNotACrash) {
  EXPECT_TRUE(parse_json(brackets(kMaxDepth)).is_list());
  EXPECT_THAT(decode_error(brackets(kMaxDepth + 1)), HasSubstr("deeper than 200"));
  EXPECT_THAT(decode_error(std::string(100000, '[')), HasSubstr("deeper than 200"));
  EXPECT_THAT(decode_error(brackets(11), JsonSyntax{.max_depth = 10}), HasSubstr("deeper than 10"));
  EXPECT_EQ(try_parse_json(std::string(100000, '{')), std::nullopt);
}

TEST(TryParseJson, GivesNothingForBadInput) {
  EXPECT_EQ(try_parse_json("[1, 2]"), Value(List{1, 2}));
  EXPECT_EQ(try_parse_json("[1, 2"), std::nullopt);
  EXPECT_EQ(try_parse_json("null"), Value(nullptr));
}

TEST(ToJson, WritesCompactOrSpaced) {
  const Value value = Map{{"a", 1}, {"b", List{true, nullptr, "x"}}};
  EXPECT_EQ(to_json(value), R"({"a":1,"b":[true,null,"x"]})");
  EXPECT_EQ(to_json(value, {.spaced = true}), R"({"a": 1, "b": [true, null, "x"]})");
  EXPECT_EQ(to_json(Map{}), "{}");
  EXPECT_EQ(to_json(List{}), "[]");
}

TEST(ToJson, WritesScalarsAsValidJson) {
  const std::pair<Value, std::string_view> cases[] = {
      {1.0, "1.0"},
      {1e16, "1e+16"},
      {1e-5, "1e-05"},
      {-0.5, "-0.5"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"quote\" backslash\\ slash/", R"("quote\" backslash\\ slash/")"},
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"café 😀 \u2028", "\"café 😀 \u2028\""},
      {"bad \xFF\xC0\xAF byte", "\"bad \uFFFD\uFFFD\uFFFD byte\""},
      {"cut \xE2\x82", "\"cut \uFFFD\""},
  };
  for (const auto& [value, json] : cases) EXPECT_EQ(to_json(value), json) << json;
}

TEST(ToJson, ReplacesNulWhenAsked) {
  const JsonStyle style{.nul_replacement = "\\0"};
  EXPECT_EQ(to_json(Map{{std::string("k\0", 2), std::string("v\0", 2)}}, style),
            R"({"k\\0":"v\\0"})");
  EXPECT_EQ(to_json(std::string("a\0b", 3), {.nul_replacement = ""}), R"("ab")");
}

TEST(ToJson, WritesKeysThatAreNoTextAsTheirLiteral) {
  const Value value = Map{{map_key(1), "a"}, {map_key(true), "b"}, {map_key(nullptr), "c"}};
  EXPECT_EQ(to_json(value), R"({"1":"a","True":"b","None":"c"})");
}

TEST(ToJson, ObjectsAreWrittenAsTheirPlainData) {
  class Stamp : public Object {
   public:
    std::string_view type_name() const override { return "stamp"; }
    std::string repr() const override { return "stamp(1)"; }
    Value plain() const override { return Map{{"at", 1}}; }
  };
  EXPECT_EQ(to_json(List{std::make_shared<Stamp>()}), R"([{"at":1}])");
}

TEST(ToJson, RefusesCyclesWithRecursionError) {
  Value cycle = Map{};
  cycle.set("self", cycle);
  try {
    to_json(cycle);
    ADD_FAILURE() << "a cycle was written";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), "RecursionError");
  }
  cycle.as_map().clear();
}

TEST(Json, RoundTripsNestedValues) {
  const Value value = Map{{"text", "é \"q\" \\ \n"},
                          {"numbers", List{0, -1, 1.5, 1e300, 1e-300, 0.1, 1.0}},
                          {"nested", Map{{"list", List{List{}, Map{}, nullptr, false}}}},
                          {"", "empty key"}};
  for (const JsonStyle style : {JsonStyle{}, JsonStyle{.spaced = true}}) {
    const Value back = parse_json(to_json(value, style));
    EXPECT_EQ(back, value);
    EXPECT_EQ(back.repr(), value.repr());  // the same order of keys too
  }
}

}  // namespace
}  // namespace base
