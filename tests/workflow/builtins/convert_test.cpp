#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "workflow/builtins/library.h"
#include "world.h"

namespace workflow::builtins {
namespace {

using base::List;
using base::Map;
using base::Value;
using ::testing::HasSubstr;

class Convert : public test::OneStep {
 protected:
  Convert() { add_library_steps(table); }
};

TEST_F(Convert, MapJsonReshapesByPathsAndTemplates) {
  const Value alert = base::parse_json(
      R"({"name": "A", "source": {"ip": "10.0.0.1", "port": 22},
          "tags": ["x", "y"], "hits": [{"host": "h1"}, {"host": "h2"}]})");
  const struct {
    Value mapping;
    std::string expected;  // JSON
  } cases[] = {
      {Map{{"title", "name"}, {"ip", "source.ip"}}, R"({"title":"A","ip":"10.0.0.1"})"},
      {Map{{"first", "tags.0"}, {"none", "tags.5"}, {"lost", "source.nothing.deeper"}},
       R"({"first":"x","none":null,"lost":null})"},
      {Map{{"hosts", "hits.*.host"}}, R"({"hosts":["h1","h2"]})"},
      {Map{{"where", "{source.ip}:{source.port}"}, {"braces", "{{{name}}}"}},
       R"({"where":"10.0.0.1:22","braces":"{A}"})"},
      {Map{{"nested", Map{{"n", "name"}, {"both", List{"tags.1", "name"}}}}},
       R"({"nested":{"n":"A","both":["y","A"]}})"},
      {Map{{"fixed", 5}, {"flag", true}, {"whole", ""}},
       R"({"fixed":5,"flag":true,"whole":)" + base::to_json(alert) + "}"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(base::to_json(result("map_json", {{"data", alert}, {"mapping", each.mapping}})),
              each.expected)
        << each.mapping;
  }
  // A JSON text, and a list of records one by one.
  EXPECT_EQ(result("map_json", {{"data", R"([{"a": 1}, {"a": 2}])"}, {"mapping", Map{{"b", "a"}}}}),
            base::parse_json(R"([{"b": 1}, {"b": 2}])"));
}

TEST_F(Convert, MapJsonRefusesDataThatIsNoJson) {
  for (const Value& data : {Value("{not json"), Value(3), Value("\"just a text\"")}) {
    EXPECT_THAT(failure("map_json", {{"data", data}, {"mapping", Map{{"a", "a"}}}}).message(),
                HasSubstr("QK-WF-16"))
        << data;
  }
  const struct {
    Map kwargs;
    std::string_view named;
  } cases[] = {
      {{{"mapping", Map{}}}, "'data'"},
      {{{"data", Map{}}}, "'mapping'"},
      {{{"data", Map{}}, {"mapping", "a"}}, "'mapping'"},
      {{{"data", Map{}}, {"mapping", Map{{"a", "{open"}}}}, "'{open'"},
  };
  for (const auto& each : cases) {
    EXPECT_THAT(failure("map_json", each.kwargs).message(), HasSubstr(each.named))
        << Value(each.kwargs);
  }
}

TEST_F(Convert, XmlToDictionaryGivesAttributesTextsAndLists) {
  const struct {
    std::string_view xml;
    std::string expected;  // JSON
  } cases[] = {
      {"<a>text</a>", R"({"a":"text"})"},
      {"<a/>", R"({"a":null})"},
      {R"(<?xml version="1.0"?><a id="1" kind="x">  text  </a>)",
       R"({"a":{"@id":"1","@kind":"x","#text":"text"}})"},
      {"<list><item>1</item><item>2</item><other>x</other><item>3</item></list>",
       R"({"list":{"item":["1","2","3"],"other":"x"}})"},
      {R"(<r><i n="1"/><i n="2">t</i></r>)", R"({"r":{"i":[{"@n":"1"},{"@n":"2","#text":"t"}]}})"},
      {"<r><![CDATA[<raw> & more]]></r>", R"({"r":"<raw> & more"})"},
      {"<r>&lt;&amp;&#65;</r>", R"({"r":"<&A"})"},
      {R"(<s:Envelope xmlns:s="urn:x"><s:Body>b</s:Body></s:Envelope>)",
       R"({"s:Envelope":{"@xmlns:s":"urn:x","s:Body":"b"}})"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(base::to_json(result("xml_to_dictionary", {{"xml", each.xml}})), each.expected)
        << each.xml;
  }
}

TEST_F(Convert, XmlToDictionaryLoadsNoDtdAndNamesBadInput) {
  const struct {
    Value xml;
    std::string_view message;
  } cases[] = {
      // An external entity is never fetched: the whole document is refused.
      {R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY e SYSTEM "file:///etc/passwd">]><r>&e;</r>)",
       "DOCTYPE"},
      {R"(<!DOCTYPE r SYSTEM "http://127.0.0.1:9/r.dtd"><r/>)", "DOCTYPE"},
      {"<a><b></a>", "no well-formed XML"},
      {"", "'xml'"},
      {"<!-- only a comment -->", "No document element"},
      {Value(5), "'xml'"},
      {Value(), "'xml'"},
  };
  for (const auto& each : cases) {
    EXPECT_THAT(failure("xml_to_dictionary", {{"xml", each.xml}}).message(),
                HasSubstr(each.message))
        << each.xml;
  }
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "<a>";
  for (int i = 0; i < 1000; ++i) deep += "</a>";
  EXPECT_EQ(failure("xml_to_dictionary", {{"xml", deep}}).kind(), "RecursionError");
}

}  // namespace
}  // namespace workflow::builtins
