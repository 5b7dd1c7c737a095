#include "rest/ordering.h"

#include <gtest/gtest.h>

namespace rest {
namespace {

std::string order_of(std::string ordering) {
  Request request{.query = {{"ordering", std::move(ordering)}}};
  return order_by_clause(rest::ordering(request, {"name", "created", "id"}), "id");
}

TEST(Ordering, TakesTheAllowedFieldsInTheirOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"-name", R"(ORDER BY "name" DESC, "id")"},
      {"name,-created", R"(ORDER BY "name", "created" DESC, "id")"},
      {" name , -id ", R"(ORDER BY "name", "id" DESC)"},
      // Unknown and repeated fields are passed over, never put into SQL.
      {"bogus,-name", R"(ORDER BY "name" DESC, "id")"},
      {R"(name"; DROP TABLE x; --)", R"(ORDER BY "id")"},
      {"name,-name", R"(ORDER BY "name", "id")"},
      {"", R"(ORDER BY "id")"},
      {"--name", R"(ORDER BY "id")"}};
  for (const auto& [ordering, sql] : cases) EXPECT_EQ(order_of(ordering), sql) << ordering;
}

TEST(Ordering, NoOrderingAsksForNothing) { EXPECT_TRUE(ordering(Request{}, {"name"}).empty()); }

}  // namespace
}  // namespace rest
