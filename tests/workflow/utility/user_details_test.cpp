#include "workflow/utility/user_details.h"

#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "rules_engine/models/models.h"
#include "support/servers.h"

namespace workflow::utility {
namespace {

using base::List;
using base::Map;
using base::Value;

class UserDetails : public ::testing::Test {
 protected:
  UserDetails() {
    using rules_engine::models::Actor;
    using rules_engine::models::Team;
    rules_engine::models::insert(
        db, Actor{.uuid = "ana", .metadata = Map{{"firstname", "Ana"}, {"lastname", "Lima"}}});
    rules_engine::models::insert(db, Actor{.uuid = "solo", .metadata = Map{{"firstname", "Solo"}}});
    rules_engine::models::insert(db, Actor{.uuid = "last", .metadata = Map{{"lastname", "Only"}}});
    rules_engine::models::insert(db, Actor{.uuid = "bot", .metadata = Map{{"name", "Triage bot"}}});
    rules_engine::models::insert(db, Actor{.uuid = "same", .metadata = Map{{"name", "An actor"}}});
    rules_engine::models::insert(db, Team{.uuid = "same", .metadata = Map{{"name", "A team"}}});
    rules_engine::models::insert(db, Team{.uuid = "nameless"});
  }

  io::Connection db{test::slot().database_url};
};

TEST_F(UserDetails, NamesPeopleActorsAndTeams) {
  struct Case {
    std::string iri;
    Value name;
  };
  const Case cases[] = {
      {"/api/3/people/ana", Value("Ana Lima")},
      // A missing part of a person's name is empty.
      {"/api/3/people/solo", Value("Solo ")},
      {"/api/3/people/last", Value(" Only")},
      {"/api/3/people/nobody", Value()},
      {"/api/3/people/", Value()},
      {"/api/3/actors/bot", Value("Triage bot")},
      {"/api/3/actors/same", Value("An actor")},
      {"/api/3/teams/same", Value("A team")},
      {"/api/3/teams/nameless", Value()},
      // People come first, whatever else the IRI holds.
      {"/api/3/people/actor/ana", Value("Ana Lima")},
      {"ana", Value()},
      {"/api/3/alerts/ana", Value()},
  };
  List iris;
  for (const Case& c : cases) iris.emplace_back(c.iri);
  iris.emplace_back("/api/3/people/ana");
  const Map names = get_user_details_from_iri_or_uuid(db, iris);
  EXPECT_EQ(names.size(), std::size(cases));
  for (const Case& c : cases) {
    const Value* found = names.find(c.iri);
    ASSERT_NE(found, nullptr) << c.iri;
    EXPECT_EQ(*found, c.name) << c.iri;
  }
  EXPECT_TRUE(get_user_details_from_iri_or_uuid(db, List{}).empty());
}

TEST_F(UserDetails, AnIriThatIsNoTextIsRefused) {
  try {
    get_user_details_from_iri_or_uuid(db, List{Value("/api/3/people/ana"), Value(3)});
    FAIL() << "a number was taken for an IRI";
  } catch (const base::Error& error) {
    EXPECT_EQ(error.kind(), "TypeError");
  }
}

}  // namespace
}  // namespace workflow::utility
