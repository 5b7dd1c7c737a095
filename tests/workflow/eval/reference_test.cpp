#include "workflow/eval/reference.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "io/http_client.h"
#include "standin/standin.h"
#include "support/servers.h"

namespace workflow::eval {
namespace {

using base::Map;
using base::Value;
using ::testing::HasSubstr;

class FetchWorkflow : public ::testing::Test {
 protected:
  FetchWorkflow() { settings_.gantrel_url = standin_.url(); }

  Value playbook(const std::string& uuid, const std::string& name, bool active) {
    return standin_.seed("workflows", Map{{"uuid", uuid},
                                          {"name", name},
                                          {"isActive", active},
                                          {"steps", base::List{Map{{"name", "start"}}}}});
  }
  Value fetch(const Value& iri, bool allow_inactive = false) {
    return fetch_workflow(api_, iri, caller_, allow_inactive);
  }
  // The query of the one request made.
  Value query() {
    const auto requests = standin_.requests();
    EXPECT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests.at(0).target, "/api/query/workflows?$relationships=true");
    EXPECT_EQ(io::find_header(requests.at(0).headers, "X-User"), "u-1");
    return base::parse_json(requests.at(0).body);
  }

  base::Settings settings_ = test::settings();
  standin::Standin standin_{settings_};
  io::ProxyTable proxies_;
  io::HttpClient http_{proxies_};
  gantrel::RecordApi api_{settings_, http_};
  const gantrel::Caller caller_{.auth_info = Map{{"auth_method", "QK HMAC"}, {"user", "u-1"}}};
};

TEST_F(FetchWorkflow, FindsTheActivePlaybookByTheUuidOfItsIri) {
  const Value seeded = playbook("7a1c", "Enrich", true);
  const Value found = fetch(seeded["@id"]);
  EXPECT_EQ(found["name"], Value("Enrich"));
  EXPECT_EQ(found["steps"].items().size(), 1U);
  const Value filters = query()["filters"];
  ASSERT_EQ(filters.items().size(), 2U);
  EXPECT_EQ(base::to_json(filters.items()[0]),
            R"({"field":"uuid","value":"7a1c","operator":"eq","type":"primitive"})");
  EXPECT_EQ(base::to_json(filters.items()[1]),
            R"({"field":"isActive","value":"true","operator":"eq","type":"primitive"})");
}

TEST_F(FetchWorkflow, FindsAnInactivePlaybookOnlyWhenAllowed) {
  const Value seeded = playbook("9b2d", "Dormant", false);
  try {
    fetch(seeded["@id"]);
    FAIL() << "an inactive playbook was found";
  } catch (const base::Error& error) {
    EXPECT_EQ(error.kind(), "MissingWorkflowReference");
    EXPECT_THAT(error.message(), HasSubstr("(/api/3/workflows/9b2d)"));
  }
  standin_.clear_requests();
  EXPECT_EQ(fetch(seeded["@id"], true)["name"], Value("Dormant"));
  EXPECT_EQ(query()["filters"].items().size(), 1U);
}

TEST_F(FetchWorkflow, MissingReferences) {
  // An IRI that ends in "/" asks for the empty uuid; an empty one asks nothing.
  for (const Value& iri : {Value("/api/3/workflows/"), Value("nowhere"), Value(""), Value()}) {
    standin_.clear_requests();
    try {
      fetch(iri);
      ADD_FAILURE() << "found " << iri.repr();
    } catch (const base::Error& error) {
      EXPECT_EQ(error.kind(), "MissingWorkflowReference");
      EXPECT_THAT(error.message(), HasSubstr("QK-WF-1: "));
    }
    EXPECT_EQ(standin_.requests().size(), iri.truthy() ? 1U : 0U) << iri.repr();
  }
}

TEST_F(FetchWorkflow, RecordApiErrorsPassThrough) {
  standin_.answer("POST", "/api/query/workflows", io::HttpResponse{.status = 500, .body = "no"});
  EXPECT_THROW(fetch(Value("/api/3/workflows/x")), gantrel::StatusError);
}

}  // namespace
}  // namespace workflow::eval
