#include "rest/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/servers.h"

namespace rest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

std::vector<std::string> terms_of(std::string search) {
  return search_terms(Request{.query = {{"search", std::move(search)}}});
}

TEST(Search, SplitsAtBlanksAndCommas) {
  EXPECT_THAT(terms_of(" alpha  beta,gamma,,\tdelta "),
              ElementsAre("alpha", "beta", "gamma", "delta"));
  EXPECT_THAT(terms_of(" , "), ElementsAre());
  EXPECT_THAT(search_terms(Request{}), ElementsAre());
  EXPECT_THROW(terms_of(std::string("a\0b", 3)), HttpError);
}

TEST(Search, PatternsMatchWildcardsOnlyAsThemselves) {
  EXPECT_EQ(contains_pattern("plain"), "%plain%");
  EXPECT_EQ(contains_pattern("100%"), R"(%100\%%)");
  EXPECT_EQ(contains_pattern("a_b"), R"(%a\_b%)");
  EXPECT_EQ(contains_pattern(R"(c:\x)"), R"(%c:\\x%)");
  io::Statement statement;
  EXPECT_EQ(search_condition({}, {"name"}, statement), "");
  EXPECT_EQ(search_condition({"x"}, {}, statement), "");
  EXPECT_TRUE(statement.params.empty());
}

class SearchInDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    db_->execute_script(R"(
      DROP TABLE IF EXISTS search_probe;
      CREATE TABLE search_probe (name text NOT NULL, note text, tags text[]);
      INSERT INTO search_probe VALUES
        ('100%', NULL, '{}'), ('1000', 'x', '{}'), ('a_b', NULL, '{}'), ('axb', NULL, '{}'),
        ('it''s', NULL, '{}'), ('back\slash', NULL, '{}'), ('Plain', 'quiet', '{red,blue}'),
        ('other', 'PLAIN text', '{}'), ('"quoted"', NULL, '{}');
    )");
  }

  std::vector<std::string> names_matching(const std::string& search) {
    io::Statement statement{.prepare = false};
    const auto condition = search_condition(terms_of(search), {"name", "note", "tags"}, statement);
    statement.sql = "SELECT name FROM search_probe WHERE " + condition + " ORDER BY name";
    std::vector<std::string> names;
    for (const auto& row : db_->execute(statement)) names.push_back(row[0].text());
    return names;
  }

  io::Database database_{test::slot().database_url};
  io::Database::Lease db_ = database_.acquire();
};

TEST_F(SearchInDatabase, FindsEachTermInAnyColumnWithoutRegardToCase) {
  EXPECT_THAT(names_matching("plain"), UnorderedElementsAreArray({"Plain", "other"}));
  EXPECT_THAT(names_matching("plain quiet"), ElementsAre("Plain"));
  EXPECT_THAT(names_matching("BLUE"), ElementsAre("Plain"));
}

TEST_F(SearchInDatabase, HostileTextsAreOnlyText) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"%", {"100%"}},
      {"_", {"a_b"}},
      {R"(\)", {R"(back\slash)"}},
      {"'", {"it's"}},
      {R"(")", {R"("quoted")"}},
      {"it's", {"it's"}},
      {"'; DROP TABLE search_probe; --", {}},
      {"'||'", {}},
      {"$1", {}}};
  for (const auto& [search, names] : cases) {
    EXPECT_THAT(names_matching(search), ElementsAreArray(names)) << search;
  }
  EXPECT_EQ(db_->execute("SELECT count(*) FROM search_probe").scalar().integer(), 9);
}

TEST_F(SearchInDatabase, TheSqlDependsOnlyOnTheNumberOfTerms) {
  io::Statement plain;
  io::Statement hostile;
  EXPECT_EQ(search_condition({"plain"}, {"name", "note"}, plain),
            search_condition({"'; DROP TABLE x; --"}, {"name", "note"}, hostile));
  EXPECT_EQ(search_condition({"plain"}, {"name"}, plain),
            R"((CAST("name" AS text) ILIKE $2 ESCAPE '\'))");
}

}  // namespace
}  // namespace rest
