#include "base/value.h"

#include <cmath>
#include <limits>
#include <map>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"

namespace base {
namespace {

using ::testing::ElementsAre;

// The kind of the base::Error that `action` throws, or "none".
template <class Action>
std::string error_kind(Action action) {
  try {
    action();
  } catch (const Error& error) {
    return error.kind();
  }
  return "none";
}

std::vector<std::string> keys_of(const Map& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map) keys.push_back(entry.key);
  return keys;
}

// Stands for a tuple of the template engine.
class Pair : public Object {
 public:
  Pair(Value first, Value second) : first_(std::move(first)), second_(std::move(second)) {}
  std::string_view type_name() const override { return "tuple"; }
  std::string repr() const override { return "(" + first_.repr() + ", " + second_.repr() + ")"; }
  Value plain() const override { return List{first_, second_}; }

 private:
  Value first_;
  Value second_;
};

Value nested_lists(int depth) {
  Value value = List{};
  for (int i = 1; i < depth; ++i) value = List{value};
  return value;
}

TEST(FloatText, IsTheShortestTextThatReadsBack) {
  const std::pair<double, std::string_view> cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456789012345.0, "123456789012345.0"},
      {1.2345678901234568e16, "1.2345678901234568e+16"},
      {1e-5, "1e-05"},
      {1.5e-5, "1.5e-05"},
      {0.0001, "0.0001"},
      {1e22, "1e+22"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::nan(""), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [number, text] : cases) EXPECT_EQ(float_text(number), text) << text;
}

TEST(Repr, WritesTheLiteralForm) {
  const std::pair<Value, std::string_view> cases[] = {
      {nullptr, "None"},
      {true, "True"},
      {false, "False"},
      {-42, "-42"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {1.0, "1.0"},
      {"x", "'x'"},
      {"", "''"},
      {"it's", R"("it's")"},
      {R"(both ' and ")", R"('both \' and "')"},
      {R"(say "hi")", R"('say "hi"')"},
      {"back\\slash", R"('back\\slash')"},
      {"line\nbreak\ttab\rreturn", R"('line\nbreak\ttab\rreturn')"},
      {std::string("nul\0bell\adel\x7f", 13), R"('nul\x00bell\x07del\x7f')"},
      {"café ☕ 😀", "'café ☕ 😀'"},
      {"no\u00a0break", R"('no\xa0break')"},
      {"zero\u200bwidth", R"('zero\u200bwidth')"},
      {"line\u2028separator", R"('line\u2028separator')"},
      {"bad \xff byte", "'bad \uFFFD byte'"},
      {List{1, "x"}, "[1, 'x']"},
      {List{}, "[]"},
      {Map{}, "{}"},
      {Map{{"a", true}, {"b", nullptr}}, "{'a': True, 'b': None}"},
      {Map{{"l", List{1.5, Map{{"k", "v"}}}}}, "{'l': [1.5, {'k': 'v'}]}"},
      {Map{{map_key(1), "one"}, {map_key(nullptr), 0}}, "{1: 'one', None: 0}"},
      {std::make_shared<Pair>(1, "a"), "(1, 'a')"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(value.repr(), text) << text;
}

TEST(ValueText, IsATextAsItIsAndAnythingElseAsItsRepr) {
  EXPECT_EQ(Value("it's").text(), "it's");
  EXPECT_EQ(Value(1.0).text(), "1.0");
  EXPECT_EQ(Value(nullptr).text(), "None");
  EXPECT_EQ(Value(List{"a"}).text(), "['a']");
}

TEST(Truthy, FalseForNullFalseZeroAndEmpty) {
  const std::pair<Value, bool> cases[] = {
      {nullptr, false}, {false, false},       {true, true},
      {0, false},       {-1, true},           {0.0, false},
      {-0.0, false},    {std::nan(""), true}, {"", false},
      {"0", true},      {List{}, false},      {List{nullptr}, true},
      {Map{}, false},   {Map{{"", 0}}, true}, {std::make_shared<Pair>(0, 0), true},
  };
  for (const auto& [value, truthy] : cases) EXPECT_EQ(value.truthy(), truthy) << value;
}

TEST(TypeName, NamesKindsAsTemplatesDo) {
  const std::pair<Value, std::string_view> cases[] = {
      {nullptr, "NoneType"},
      {true, "bool"},
      {1, "int"},
      {1.0, "float"},
      {"", "str"},
      {List{}, "list"},
      {Map{}, "dict"},
      {std::make_shared<Pair>(1, 2), "tuple"},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(value.type_name(), name);
}

TEST(ToInteger, ConvertsBooleansFloatsAndDigits) {
  const std::pair<Value, std::optional<std::int64_t>> cases[] = {
      {true, 1},
      {false, 0},
      {7, 7},
      {3.9, 3},
      {-3.9, -3},
      {1e300, std::nullopt},
      {std::nan(""), std::nullopt},
      {" 42 ", 42},
      {"-17", -17},
      {"+5", 5},
      {"1_000", 1000},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"3.5", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
      {nullptr, std::nullopt},
      {List{1}, std::nullopt},
  };
  for (const auto& [value, integer] : cases) EXPECT_EQ(value.to_integer(), integer) << value;
}

TEST(Equality, StrictKeepsKindsApartLooseComparesNumbers) {
  struct Case {
    Value left, right;
    bool strict, loose;
  };
  const Case cases[] = {
      {1, 1, true, true},
      {1, 1.0, false, true},
      {1, true, false, true},
      {1.0, true, false, true},
      {0, false, false, true},
      {2, true, false, false},
      {"1", 1, false, false},
      {nullptr, nullptr, true, true},
      {nullptr, false, false, false},
      {std::nan(""), std::nan(""), false, false},
      // 2^53 + 1 is no double: the float next to it must not compare equal.
      {std::int64_t{9007199254740993}, 9007199254740992.0, false, false},
      {std::numeric_limits<std::int64_t>::max(), 9223372036854775808.0, false, false},
      {List{1, "a"}, List{1, "a"}, true, true},
      {List{1}, List{1.0}, false, true},
      {List{1}, List{1, 2}, false, false},
      {Map{{"a", 1}, {"b", 2}}, Map{{"b", 2}, {"a", 1}}, true, true},
      {Map{{"a", 1}}, Map{{"a", true}}, false, true},
      {Map{{"a", 1}}, Map{{"b", 1}}, false, false},
      {Map{{"a", nullptr}}, Map{}, false, false},
  };
  for (const auto& [left, right, strict, loose] : cases) {
    EXPECT_EQ(left == right, strict) << left << " == " << right;
    EXPECT_EQ(loosely_equal(left, right), loose) << left << " ~ " << right;
    EXPECT_EQ(loosely_equal(right, left), loose) << right << " ~ " << left;
  }
}

TEST(Equality, ObjectsAreEqualOnlyToThemselvesByDefault) {
  const auto pair = std::make_shared<Pair>(1, 2);
  EXPECT_EQ(Value(pair), Value(pair));
  EXPECT_NE(Value(pair), Value(std::make_shared<Pair>(1, 2)));
  EXPECT_FALSE(loosely_equal(Value(List{1, 2}), Value(pair)));
}

TEST(Handles, CopiesShareListsAndMapsUntilDeepCopied) {
  Value original = Map{{"list", List{1}}, {"map", Map{{"a", 1}}}};
  Value shared = original;
  Value parted = original.deep_copy();

  shared.as_map().find("list")->as_list().push_back(2);
  Value inner = shared.at("map");  // one more handle on the same map
  inner.set("b", 2);
  original.set("new", true);

  EXPECT_EQ(original.repr(), "{'list': [1, 2], 'map': {'a': 1, 'b': 2}, 'new': True}");
  EXPECT_EQ(shared, original);
  EXPECT_EQ(parted.repr(), "{'list': [1], 'map': {'a': 1}}");
}

TEST(Handles, DeepCopyTurnsObjectsIntoTheirPlainData) {
  const Value copy = Value(List{std::make_shared<Pair>(1, "a")}).deep_copy();
  EXPECT_EQ(copy, Value(List{List{1, "a"}}));
}

TEST(LookUps, LenientOnesTellAbsentFromNullAndStrictOnesThrow) {
  const Value map = Map{{"a", 1}, {"none", nullptr}};
  EXPECT_EQ(map["a"], Value(1));
  EXPECT_TRUE(map["missing"].is_null());
  EXPECT_NE(map.find("none"), nullptr);
  EXPECT_EQ(map.find("missing"), nullptr);
  EXPECT_EQ(map.get_or("missing", 5), Value(5));
  EXPECT_EQ(map.get_or("none", 5), Value(nullptr));
  EXPECT_THAT(keys_of(map.entries()), ElementsAre("a", "none"));

  const Value list = List{1, 2};
  EXPECT_TRUE(list["a"].is_null());
  EXPECT_FALSE(list.contains("a"));
  EXPECT_TRUE(list.entries().empty());
  EXPECT_TRUE(map.items().empty());
  EXPECT_EQ(list.items().size(), 2U);

  EXPECT_EQ(error_kind([&] { map.at("missing"); }), "KeyError");
  EXPECT_EQ(error_kind([&] { list.at("a"); }), "TypeError");
  EXPECT_EQ(error_kind([] { Value(1).set("a", 1); }), "TypeError");
  EXPECT_EQ(error_kind([] { (void)Value("1").as_integer(); }), "TypeError");
  EXPECT_EQ(error_kind([] { (void)Value(1).as_text(); }), "TypeError");
  EXPECT_EQ(error_kind([] { (void)Value(1.0).as_integer(); }), "TypeError");
  EXPECT_EQ(Value(2).as_number(), 2.0);
  try {
    (void)map.at("missing");
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "'missing'");
  }
}

TEST(MapKeys, HoldKeysThatAreNoTextAsTheirLiteral) {
  EXPECT_EQ(map_key("a"), "a");
  EXPECT_EQ(key_literal(map_key("a")), std::nullopt);
  EXPECT_EQ(key_literal(map_key(1)), "1");
  EXPECT_EQ(key_literal(map_key(2.5)), "2.5");
  EXPECT_EQ(key_literal(map_key(true)), "True");
  EXPECT_EQ(key_literal(map_key(std::make_shared<Pair>(1, "a"))), "(1, 'a')");
  EXPECT_NE(map_key(1), map_key("1"));
  EXPECT_EQ(error_kind([] { map_key(List{}); }), "TypeError");
  EXPECT_EQ(error_kind([] { map_key(Map{}); }), "TypeError");
}

TEST(Map, KeepsInsertionOrderThroughSetsAndErases) {
  Map map{{"c", 1}, {"a", 2}, {"b", 3}, {"a", 4}};
  EXPECT_THAT(keys_of(map), ElementsAre("c", "a", "b"));
  EXPECT_EQ(map["a"], Value(4));

  map.set("c", 5);
  map.set_default("a", 6);
  map.set_default("d", 7);
  EXPECT_EQ(map.erase("a"), Value(4));
  EXPECT_EQ(map.erase("a"), std::nullopt);
  map.update(Map{{"b", 8}, {"e", 9}});
  EXPECT_THAT(keys_of(map), ElementsAre("c", "b", "d", "e"));
  EXPECT_EQ(Value(map).repr(), "{'c': 5, 'b': 8, 'd': 7, 'e': 9}");
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find("c"), nullptr);
}

// The index comes and goes as the map grows and shrinks; a reference model checks every step.
TEST(Map, FindsEveryKeyUnderManyInsertsAndErases) {
  std::mt19937 random(20240601);
  std::map<std::string, std::int64_t> reference;
  std::vector<std::string> order;
  Map map;
  for (int step = 0; step < 20000; ++step) {
    // Few keys early on, so the map crosses the size where it starts to index many times.
    const int pool = step < 5000 ? 16 : 400;
    const std::string key = "k" + std::to_string(random() % pool);
    const auto roll = random() % 10;
    if (roll < 6) {
      map.set(key, step);
      if (reference.insert_or_assign(key, step).second) order.push_back(key);
    } else {
      const std::optional<Value> removed = map.erase(key);
      const auto found = reference.find(key);
      ASSERT_EQ(removed.has_value(), found != reference.end()) << key;
      if (removed) {
        EXPECT_EQ(*removed, Value(found->second));
        reference.erase(found);
        order.erase(std::find(order.begin(), order.end(), key));
      }
    }
    ASSERT_EQ(map.size(), reference.size());
    if (step % 97 == 0 || map.size() < 12) {
      ASSERT_EQ(keys_of(map), order) << "step " << step;
      for (int k = 0; k < pool; ++k) {
        const std::string probe = "k" + std::to_string(k);
        const Value* held = map.find(probe);
        const auto expected = reference.find(probe);
        ASSERT_EQ(held != nullptr, expected != reference.end()) << probe << " at step " << step;
        if (held != nullptr) {
          ASSERT_EQ(*held, Value(expected->second));
        }
      }
    }
  }
}

TEST(Depth, WalksThrowRecursionErrorInsteadOfOverflowing) {
  const Value deep = nested_lists(kMaxDepth + 5);
  EXPECT_EQ(error_kind([&] { (void)deep.repr(); }), "RecursionError");
  EXPECT_EQ(error_kind([&] { (void)deep.deep_copy(); }), "RecursionError");
  EXPECT_EQ(error_kind([&] { (void)(deep == deep.as_list().front()); }), "RecursionError");

  Value cycle = List{};
  cycle.as_list().push_back(cycle);
  EXPECT_EQ(error_kind([&] { (void)cycle.repr(); }), "RecursionError");
  cycle.as_list().clear();  // breaks the cycle, so that the list is freed

  // The guard unwinds: a walk just within the limit still works afterwards.
  EXPECT_EQ(error_kind([] { (void)nested_lists(kMaxDepth).repr(); }), "none");
}

// Lists and maps by turns, each the only item of the one before, grown from the top down as a
// template grows one: the value that holds the top never knows how deep it is.
Value chain_from_the_top(int depth) {
  Value top = List{};
  Value tail = top;
  for (int i = 0; i < depth; ++i) {
    Value next = i % 2 == 0 ? Value(Map{}) : Value(List{});
    if (tail.is_list()) {
      tail.as_list().push_back(next);
    } else {
      tail.set("next", next);
    }
    tail = std::move(next);
  }
  return top;
}

TEST(Release, FreesAChainAMillionDeepWithoutRecursion) {
  Value top = chain_from_the_top(1'000'000);
  // Every walk refuses it, and none of them overflows.
  EXPECT_EQ(error_kind([&] { (void)top.repr(); }), "RecursionError");
  EXPECT_EQ(error_kind([&] { (void)to_json(top); }), "RecursionError");
  EXPECT_EQ(error_kind([&] { (void)top.deep_copy(); }), "RecursionError");
  EXPECT_EQ(error_kind([&] { (void)(top == chain_from_the_top(1'000'000)); }), "RecursionError");
  EXPECT_EQ(error_kind([&] { (void)loosely_equal(top, chain_from_the_top(1000)); }),
            "RecursionError");
  top = nullptr;  // freed by assignment: the old list's items go by the destructor

  // A part that another handle holds outlives the rest, whole.
  Value kept;
  {
    const Value second = chain_from_the_top(1'000'000);
    kept = second.as_list().front();
  }
  int depth = 0;
  for (const Value* at = &kept; at->is_map() || !at->items().empty(); ++depth) {
    at = at->is_map() ? &at->at("next") : &at->items().front();
  }
  EXPECT_EQ(depth, 999'999);
}

}  // namespace
}  // namespace base
