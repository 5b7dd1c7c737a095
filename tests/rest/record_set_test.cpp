#include "rest/record_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "calls.h"
#include "support/servers.h"

namespace rest {
namespace {

using testing::Answer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Table things() {
  return {.name = "things",
          .columns = {{.name = "id", .kind = Kind::integer, .writable = false, .orderable = true},
                      {.name = "name", .required = true, .orderable = true, .searchable = true},
                      {.name = "note", .searchable = true},
                      {.name = "size", .kind = Kind::integer, .orderable = true},
                      {.name = "active", .kind = Kind::boolean},
                      {.name = "data", .kind = Kind::json},
                      {.name = "seen", .kind = Kind::time},
                      {.name = "tags", .kind = Kind::text_array, .searchable = true},
                      {.name = "ref", .kind = Kind::uuid},
                      {.name = "created", .kind = Kind::time, .writable = false}},
          .default_order = {{.field = "id", .descending = true}}};
}

class RecordSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_.acquire()->execute_script(R"(
      DROP TABLE IF EXISTS things;
      CREATE TABLE things (
        id bigserial PRIMARY KEY,
        name text NOT NULL CONSTRAINT things_name_key UNIQUE,
        note text,
        size integer CHECK (size >= 0),
        active boolean NOT NULL DEFAULT true,
        data json,
        seen timestamptz,
        tags text[] NOT NULL DEFAULT '{}',
        ref uuid,
        created timestamptz NOT NULL DEFAULT now());
    )");
    records_.add_routes(router_, "/api/things/");
  }

  Answer post(const std::string& body) {
    return testing::call(router_, "POST", "/api/things/", body);
  }
  Answer get(const std::string& target) { return testing::call(router_, "GET", target); }
  std::string at(const base::Value& record) {
    return "/api/things/" + std::to_string(record["id"].as_integer()) + "/";
  }
  // Makes records named after `names`, with sizes 1, 2, ...
  void make(const std::vector<std::string>& names) {
    int size = 0;
    for (const auto& name : names) {
      ASSERT_EQ(post(base::to_json(base::Map{{"name", name}, {"size", ++size}})).status, 201);
    }
  }
  std::vector<std::string> names_of(const Answer& page) {
    std::vector<std::string> names;
    for (const auto& record : page.json["hydra:member"].items())
      names.push_back(record["name"].as_text());
    return names;
  }

  io::Database database_{test::slot().database_url};
  RecordSet records_{database_, things()};
  Router router_{testing::anyone};
};

TEST_F(RecordSetTest, CreatesAndRetrievesARecordWithEveryField) {
  const auto created = post(R"({"name": "first", "note": null, "size": 3, "active": false,
      "data": {"z": 1, "a": [true, null, 1.5]}, "seen": "2026-01-31T10:30:00+01:00",
      "tags": ["red", "it's"], "ref": "8c0b9d4e-3b1a-4c57-9b53-2a9f4c1d7e00"})");
  ASSERT_EQ(created.status, 201) << created.message();
  const auto& record = created.json;
  EXPECT_TRUE(record["id"].is_integer());
  EXPECT_EQ(record["name"], base::Value("first"));
  EXPECT_TRUE(record["note"].is_null());
  EXPECT_EQ(record["size"], base::Value(3));
  EXPECT_EQ(record["active"], base::Value(false));
  EXPECT_EQ(base::to_json(record["data"]), R"({"z":1,"a":[true,null,1.5]})");
  EXPECT_EQ(record["seen"], base::Value("2026-01-31T09:30:00.000000Z"));
  EXPECT_EQ(record["tags"], base::Value(base::List{"red", "it's"}));
  EXPECT_EQ(record["ref"], base::Value("8c0b9d4e-3b1a-4c57-9b53-2a9f4c1d7e00"));
  EXPECT_TRUE(record["created"].as_text().ends_with("Z"));
  EXPECT_EQ(get(at(record)).json, record);
}

TEST_F(RecordSetTest, FieldsThatAreNotWritableOrUnknownArePassedOver) {
  const auto created =
      post(R"({"name": "n", "id": 999, "created": "2000-01-01T00:00:00Z", "x": 1})");
  ASSERT_EQ(created.status, 201);
  EXPECT_NE(created.json["id"], base::Value(999));
  EXPECT_FALSE(created.json.contains("x"));
  EXPECT_EQ(created.json["active"], base::Value(true));  // the column's default
}

TEST_F(RecordSetTest, RefusesBodiesOfTheWrongShapeWith400) {
  ASSERT_EQ(post(R"({"name": "taken"})").status, 201);
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "JSON object"},
      {"{", "JSON parse error"},
      {R"({"note": "no name"})", "name: This field is required."},
      {R"({"name": null})", "name: This field may not be null."},
      {R"({"name": 5})", "name: This field must be a text."},
      {R"({"name": "n", "size": "5"})", "size: This field must be a whole number."},
      {R"({"name": "n", "size": 1.0})", "size: This field must be a whole number."},
      {R"({"name": "n", "active": "yes"})", "active: This field must be true or false."},
      {R"({"name": "n", "seen": "yesterday"})", "seen: This field must be an ISO 8601 time."},
      {R"({"name": "n", "tags": ["a", 1]})", "tags: This field must be a list of texts."},
      {R"({"name": "n", "ref": "8c0b9d4e"})", "ref: This field must be a UUID."},
      {R"({"name": "taken"})", "things_name_key"},
      {R"({"name": "n", "size": -1})", "refused"},
      {R"({"name": "n\u0000"})", "refused"}};
  for (const auto& [body, message] : cases) {
    const auto answer = post(body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_THAT(answer.message(), HasSubstr(message)) << body;
  }
  EXPECT_EQ(get("/api/things/").json["hydra:totalItems"], base::Value(1));
}

TEST_F(RecordSetTest, AnIdThatNamesNoRecordIs404) {
  for (const auto* id : {"12345", "abc", "1.5", "-", "99999999999999999999999"}) {
    const auto target = std::string("/api/things/") + id + "/";
    EXPECT_EQ(get(target).status, 404) << id;
    EXPECT_EQ(testing::call(router_, "PATCH", target, "{}").status, 404) << id;
    EXPECT_EQ(testing::call(router_, "DELETE", target).status, 404) << id;
  }
}

TEST_F(RecordSetTest, PutNeedsTheRequiredFieldsAndPatchChangesOnlyWhatItGives) {
  const auto record = post(R"({"name": "a", "note": "kept", "size": 1})").json;
  auto answer = testing::call(router_, "PUT", at(record), R"({"size": 2})");
  EXPECT_EQ(answer.status, 400);
  EXPECT_THAT(answer.message(), HasSubstr("name"));

  answer = testing::call(router_, "PUT", at(record), R"({"name": "b", "size": 2})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json["name"], base::Value("b"));
  EXPECT_EQ(answer.json["note"], base::Value("kept"));

  answer = testing::call(router_, "PATCH", at(record), R"({"note": null})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.json["note"].is_null());
  EXPECT_EQ(answer.json["size"], base::Value(2));
  EXPECT_EQ(testing::call(router_, "PATCH", at(record), "{}").json, answer.json);
  EXPECT_EQ(get(at(record)).json, answer.json);
}

TEST_F(RecordSetTest, DestroyRemovesTheRecord) {
  const auto record = post(R"({"name": "a"})").json;
  EXPECT_EQ(testing::call(router_, "DELETE", at(record)).status, 204);
  EXPECT_EQ(get(at(record)).status, 404);
  EXPECT_EQ(testing::call(router_, "DELETE", at(record)).status, 404);
}

TEST_F(RecordSetTest, ListsPagesInTheAskedOrder) {
  make({"a", "b", "c", "d", "e"});
  auto page = get("/api/things/");
  EXPECT_THAT(names_of(page), ElementsAre("e", "d", "c", "b", "a"));  // the default order
  EXPECT_EQ(page.json["hydra:totalItems"], base::Value(5));

  page = get("/api/things/?ordering=size&limit=2&offset=1");
  EXPECT_THAT(names_of(page), ElementsAre("b", "c"));
  EXPECT_EQ(page.json["hydra:totalItems"], base::Value(5));
  EXPECT_THAT(names_of(get("/api/things/?ordering=-name&offset=4")), ElementsAre("a"));
  EXPECT_THAT(names_of(get("/api/things/?offset=10")), ElementsAre());
  // An ordering by a field that may not order is passed over.
  EXPECT_THAT(names_of(get("/api/things/?ordering=note&limit=1")), ElementsAre("e"));
  EXPECT_EQ(get("/api/things/?limit=x").status, 400);
}

TEST_F(RecordSetTest, SearchesTheSearchableColumns) {
  ASSERT_EQ(post(R"({"name": "alpha", "note": "50% off", "tags": ["Blue"]})").status, 201);
  ASSERT_EQ(post(R"({"name": "beta", "note": "5000 off", "size": 50})").status, 201);
  ASSERT_EQ(post(R"({"name": "gam'ma"})").status, 201);
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"search=ALPHA", {"alpha"}},
      {"search=50%25", {"alpha"}},
      {"search=off", {"beta", "alpha"}},
      {"search=off,blue", {"alpha"}},
      {"search=gam'ma", {"gam'ma"}},
      {"search=50", {"beta", "alpha"}},  // "size" is not searchable, but "5000" is a note
      {"search='%20OR%20'1'='1", {}}};
  for (const auto& [query, names] : cases) {
    const auto page = get(std::string("/api/things/?") + query);
    EXPECT_EQ(page.status, 200) << query;
    EXPECT_EQ(names_of(page), names) << query;
    EXPECT_EQ(page.json["hydra:totalItems"], base::Value(static_cast<std::int64_t>(names.size())))
        << query;
  }
}

TEST_F(RecordSetTest, ATableMustNameItsIdColumn) {
  auto table = things();
  table.id_column = "uuid";
  EXPECT_THROW(RecordSet(database_, table), base::Error);
}

}  // namespace
}  // namespace rest
