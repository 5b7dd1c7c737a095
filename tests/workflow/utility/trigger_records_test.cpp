#include "workflow/utility/trigger_records.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace workflow::utility {
namespace {

using base::List;
using base::Value;

TEST(TriggerRecords, ComeFromTheRequestsDataInEitherForm) {
  const struct {
    const char* request;
    const char* records;
    const char* iris;
  } cases[] = {
      {R"({"data": {"@id": "/r/1", "records": [{"@id": "/r/2"}]}})", R"([{"@id": "/r/1",
        "records": [{"@id": "/r/2"}]}])",
       R"(["/r/1"])"},
      {R"({"data": {"@id": "", "records": [{"@id": "/r/2"}, {"x": 1}]}})",
       R"([{"@id": "/r/2"}, {"x": 1}])", R"(["/r/2", null])"},
      {R"({"data": {"@id": ""}})", "[]", "[]"},
      {R"({"other": 1})", "[]", "[]"},
      {"null", "[]", "[]"},
      {R"(["no map"])", "[]", "[]"},
      {R"({"data": {"records": [{"@id": "/r/1"}, {"@id": "/r/2"}, "text", {"@id": "/r/3"}]}})",
       R"([{"@id": "/r/1"}, {"@id": "/r/2"}, "text", {"@id": "/r/3"}])", R"(["/r/1", "/r/2"])"},
      {R"({"data": {"records": null}})", "[]", "[]"},
      {R"({"data": [1, 2]})", "[]", "[]"},
  };
  for (const auto& each : cases) {
    const Value request = base::parse_json(each.request);
    EXPECT_EQ(Value(get_record_obj_from_request(request)), base::parse_json(each.records))
        << each.request;
    EXPECT_EQ(Value(get_records_iri_from_request(request)), base::parse_json(each.iris))
        << each.request;
  }
}

TEST(TriggerRecords, AreTheRequestsOwnMapsInANewList) {
  const Value request = base::parse_json(R"({"data": {"records": [{"@id": "/r/1"}]}})");
  List records = get_record_obj_from_request(request);
  records.front().set("seen", true);
  records.clear();
  const List& held = request["data"]["records"].items();
  ASSERT_EQ(held.size(), 1U);
  EXPECT_EQ(held.front()["seen"], Value(true));
}

}  // namespace
}  // namespace workflow::utility
