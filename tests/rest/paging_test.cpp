#include "rest/paging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rest {
namespace {

using ::testing::HasSubstr;

Request with_query(std::vector<std::pair<std::string, std::string>> query) {
  return {.query = std::move(query)};
}

TEST(Paging, ReadsLimitAndOffset) {
  const struct {
    std::vector<std::pair<std::string, std::string>> query;
    std::int64_t limit;
    std::int64_t offset;
  } cases[] = {{{}, 30, 0},
               {{{"limit", ""}, {"offset", ""}}, 30, 0},
               {{{"limit", "10"}, {"offset", "20"}}, 10, 20},
               {{{"limit", "1000"}}, 1000, 0},
               {{{"limit", "5000"}}, 1000, 0},
               // The first of a repeated key counts.
               {{{"limit", "3"}, {"limit", "4"}}, 3, 0}};
  for (const auto& c : cases) {
    const auto page = page_request(with_query(c.query));
    EXPECT_EQ(page.limit, c.limit);
    EXPECT_EQ(page.offset, c.offset);
  }
}

TEST(Paging, BadNumbersAre400) {
  const std::pair<const char*, const char*> cases[] = {
      {"limit", "0"},     {"limit", "-1"},   {"limit", "ten"},
      {"limit", "1.5"},   {"limit", " 1"},   {"offset", "-1"},
      {"offset", "0x10"}, {"offset", "1e3"}, {"limit", "99999999999999999999"}};
  for (const auto& [name, value] : cases) {
    try {
      page_request(with_query({{name, value}}));
      ADD_FAILURE() << name << "=" << value;
    } catch (const HttpError& error) {
      EXPECT_EQ(error.status(), 400);
      EXPECT_THAT(error.what(), HasSubstr(name));
    }
  }
}

TEST(Paging, APageListsItsMembersAndTheirTotal) {
  EXPECT_EQ(page_body({1, 2}, 7),
            base::Value(base::Map{{"hydra:member", base::List{1, 2}}, {"hydra:totalItems", 7}}));
  io::Statement statement;
  statement.bind("earlier");
  EXPECT_EQ(limit_clause({.limit = 5, .offset = 10}, statement), "LIMIT $2 OFFSET $3");
  ASSERT_EQ(statement.params.size(), 3U);
  EXPECT_EQ(statement.params[1].text(), "5");
  EXPECT_EQ(statement.params[2].text(), "10");
}

}  // namespace
}  // namespace rest
