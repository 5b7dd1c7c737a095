#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "rest/calls.h"
#include "support/threads.h"
#include "workflow/environment/dynamic_variable.h"
#include "workflow/environment/picklist.h"

BRIMOR_CONCURRENT_TESTS("Picklists.TheFamilysMutexIsHeldAgainOnceThePicklistIsThere");

namespace workflow::environment {
namespace {

using base::List;
using base::Map;
using base::Value;
using ::testing::HasSubstr;

class Globals : public Expanding {
 protected:
  Globals() {
    auto db = world.database.acquire();
    db->execute("DELETE FROM dynamic_variable");
    put_dynamic_variable(*db, "greeting", "hello");
    put_dynamic_variable(*db, "who", "{{ vars.name }} of {{ dqv_loop_item }}");
    put_dynamic_variable(*db, "chained", "{{ globalVars.greeting }}");
    put_dynamic_variable(*db, "blocked", "has secret_word inside");
    put_dynamic_variable(*db, "stamp", "{{ arrow.utcnow().timestamp }}");
    put_dynamic_variable(*db, "lines", "one\r\ntwo\n");
    env.set("name", "Ann");
  }

  std::string failure_of(const Value& obj) {
    try {
      expand(obj);
    } catch (const base::Error& failure) {
      return failure.message();
    }
    return "(no error)";
  }
};

TEST_F(Globals, TemplatesReadGlobalVariablesUnderThreeNames) {
  const Value item = "loop";
  const struct {
    std::string text;
    Value expanded;
  } cases[] = {
      {"{{ globalVars.greeting }}", "hello"},
      {"{{ macro.greeting }}", "hello"},
      {"{{ @greeting }}!", "hello!"},
      {"{{ globalVars['greeting'] }} {{ macro.greeting }}", "hello hello"},
      {"{{ macro.missing }}", nullptr},
      {"{{ macro|length }}", 0},
      {"{{ globalVars.who }}", "Ann of loop"},
      // A value without markup is taken as it is stored, line breaks and all.
      {"{{ macro.lines == 'one\\r\\ntwo\\n' }}", true},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(expand(each.text, nullptr, &item), each.expanded) << each.text;
  }
}

TEST_F(Globals, AValueIsRenderedWithoutTheOtherGlobalVariables) {
  EXPECT_THAT(failure_of("{{ globalVars.chained }}"),
              HasSubstr("QK-WF-8: The Jinja '{{ globalVars.greeting }}' threw an error"));
}

TEST_F(Globals, AValueWithABlockedTextFailsTheTemplateThatReadsIt) {
  world.settings.block_in_template = {"secret_word"};
  EXPECT_THAT(failure_of("fine {{ 1 }} {{ macro.blocked }}"),
              HasSubstr("QK-WF-45: Substring(s) ['secret_word'] in the template 'has secret_word "
                        "inside' are not allowed."));
}

TEST_F(Globals, AValueReadsDateTimesInWholeSeconds) {
  EXPECT_TRUE(expand("{{ globalVars.stamp }}").is_integer());
}

TEST_F(Globals, GlobalVariablesAreServedAsRecords) {
  rest::Router router(rest::testing::anyone);
  add_dynamic_variable_routes(router, world.services);
  const auto created = rest::testing::call(router, "POST", "/wf/api/dynamic-variable/",
                                           R"({"name": "fresh", "value": "{{ vars.name }}"})");
  ASSERT_EQ(created.status, 201) << created.json;
  const std::string at =
      "/wf/api/dynamic-variable/" + std::to_string(created.json["id"].as_integer()) + "/";
  EXPECT_EQ(rest::testing::call(router, "POST", "/wf/api/dynamic-variable/",
                                R"({"name": "fresh", "value": "again"})")
                .status,
            400);
  const auto page = rest::testing::call(router, "GET", "/wf/api/dynamic-variable/?search=fresh");
  EXPECT_EQ(page.json["hydra:totalItems"], Value(1));
  EXPECT_EQ(expand("{{ globalVars.fresh }}"), Value("Ann"));

  EXPECT_EQ(rest::testing::call(router, "PATCH", at, R"({"value": "changed"})").status, 200);
  EXPECT_EQ(rest::testing::call(router, "GET", at).json["value"], Value("changed"));
  EXPECT_EQ(expand("{{ globalVars.fresh }}"), Value("changed"));
  const auto bare =
      rest::testing::call(router, "POST", "/wf/api/dynamic-variable/", R"({"name": "bare"})");
  EXPECT_EQ(bare.status, 201) << bare.json;
  EXPECT_EQ(bare.json["value"], Value(""));
  EXPECT_EQ(rest::testing::call(router, "DELETE", at).status, 204);
  EXPECT_EQ(expand("{{ globalVars.fresh }}"), Value(nullptr));
}

class Picklists : public Globals {
 protected:
  Picklists() {
    world.standin().seed(
        "picklists", Map{{"name", "Severity"},
                         {"items", List{Map{{"@id", "/api/3/items/high"}, {"itemValue", "High"}},
                                        Map{{"@id", "/api/3/items/low"}, {"itemValue", "Low"}}}}});
    world.standin().seed(
        "picklists", Map{{"name", "Alert Status"}, {"items", List{Map{{"itemValue", "Open"}}}}});
    env.set("a", Map{{"b", 1}});
    env.set("x", "x");
  }
};

TEST_F(Picklists, TemplatesReadAPicklistOrOneOfItsItems) {
  const struct {
    std::string text;
    Value expanded;
  } cases[] = {
      {"{{ picklist.Severity.High['@id'] }}", "/api/3/items/high"},
      {"{{ picklist.Severity['Low'].itemValue }}", "Low"},
      {"{{ picklist.Severity | length }}", 2},
      {"{{ picklist.Severity[1].itemValue }}", "Low"},
      {"{{ vars.a.b }} {{ picklist.Severity.Low.itemValue }}", "1 Low"},
      {"{{ vars.x | upper }} {{ picklist.Severity.Low.itemValue }}", "X Low"},
      {"{{ picklist('Severity', 'Low')['@id'] }}", "/api/3/items/low"},
      {"{{ ('Severity' | picklist('High')).itemValue }}", "High"},
      {"{{ 'Severity' | picklist | map(attribute='itemValue') | join(',') }}", "High,Low"},
      {"{{ picklist('Alert Status')[0].itemValue }}", "Open"},
  };
  for (const auto& each : cases) EXPECT_EQ(expand(each.text), each.expanded) << each.text;
}

TEST_F(Picklists, AnUnknownPicklistOrItemIsNamed) {
  EXPECT_EQ(failure_of("{{ picklist.Colour }}"), "QK-WF-15: Picklist  `Colour` does not exists.");
  EXPECT_EQ(failure_of("{{ picklist.Severity.Medium }}"),
            "QK-WF-15: Item of picklist Severity  `Medium` does not exists.");
  EXPECT_THAT(failure_of("{{ picklist('Colour') }}"),
              HasSubstr("QK-WF-8: The Jinja '{{ picklist('Colour') }}' threw an error: "
                        "'QK-WF-15: Picklist  `Colour` does not exists."));
}

TEST_F(Picklists, PicklistsAreReadAsTheServiceItself) {
  world.standin().clear_requests();
  expand("{{ picklist.Severity }}");
  const auto requests = world.standin().requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].target, "/api/3/picklists?name=Severity");
  EXPECT_EQ(requests[0].status, 200);
}

TEST_F(Picklists, TheFamilysMutexIsHeldAgainOnceThePicklistIsThere) {
  std::mutex family;
  context.family_mutex = &family;
  const std::lock_guard held(family);
  EXPECT_EQ(expand("{{ picklist.Severity.Low.itemValue }}"), Value("Low"));
  bool taken = true;
  std::thread([&] { taken = family.try_lock(); }).join();
  EXPECT_FALSE(taken);
}

}  // namespace
}  // namespace workflow::environment
