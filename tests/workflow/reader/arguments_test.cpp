#include "workflow/reader/arguments.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"

namespace workflow::reader {
namespace {

using base::List;
using base::Value;

TEST(GetArgs, MergesArgumentsAndTheirNestedArgumentsOverParameters) {
  const struct {
    const char* object;
    const char* args;
  } cases[] = {
      {R"({"parameters": {"a": 1, "b": 2}, "arguments": {"b": 3, "arguments": {"c": 4, "b": 5}}})",
       R"({"a": 1, "b": 5, "c": 4})"},
      {R"({"arguments": {"x": 1}})", R"({"x": 1})"},
      {R"({"parameters": [1, 2], "arguments": {"x": 1}})", R"({"x": 1})"},
      {R"({"arguments": {"arguments": "text"}})", "{}"},
      {R"({"parameters": null, "arguments": [1]})", "{}"},
      {"{}", "{}"},
      {"null", "{}"},
      {"[1]", "{}"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(get_args(base::parse_json(each.object)), base::parse_json(each.args)) << each.object;
  }
}

TEST(GetArgs, ChangesTheObjectsOwnMaps) {
  const Value object =
      base::parse_json(R"({"parameters": {"a": 1}, "arguments": {"b": 3, "arguments": {"c": 4}}})");
  Value args = get_args(object);
  EXPECT_EQ(object["arguments"], base::parse_json(R"({"b": 3, "c": 4})"));
  args.set("d", 5);
  EXPECT_EQ(object["parameters"]["d"], Value(5)) << "the result is the object's parameters map";
}

TEST(StepTypeArgs, InheritAlongTheParentChainNearestTypeWinning) {
  const struct {
    const char* type;
    const char* args;
  } cases[] = {
      {R"({"arguments": {"q": 2}, "parent": {"parameters": {"p": 1, "q": 1}}})",
       R"({"p": 1, "q": 2})"},
      {R"({"arguments": {"q": 3}, "parent": {"arguments": {"q": 2, "r": 2},
          "parent": {"parameters": {"q": 1, "s": 1}}}})",
       R"({"q": 3, "s": 1, "r": 2})"},
      {R"({"arguments": {"q": 2}, "parent": null})", R"({"q": 2})"},
      {"{}", "{}"},
      {"null", "{}"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(collect_step_type_args(base::parse_json(each.type)), base::parse_json(each.args))
        << each.type;
  }
}

TEST(IriToId, GivesTheLastSegmentPassingOverOneTrailingSlash) {
  const struct {
    const char* iri;
    const char* id;
  } cases[] = {
      {"/a/b/c", "c"}, {"/a/b/c/", "c"}, {"c", "c"}, {"/", ""}, {"a/b//", ""},
  };
  for (const auto& each : cases) EXPECT_EQ(iri_to_id(each.iri), each.id) << each.iri;
  EXPECT_THROW(iri_to_id(""), base::Error);
}

}  // namespace
}  // namespace workflow::reader
