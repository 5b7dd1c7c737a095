#include "workflow/environment/ellipsis.h"

#include <gtest/gtest.h>

namespace workflow::environment {
namespace {

TEST(Ellipsis, CutsLongTextsByCharacters) {
  EXPECT_EQ(get_ellipsis("abcdef", 3), "abc...");
  EXPECT_EQ(get_ellipsis("abc", 3), "abc");
  EXPECT_EQ(get_ellipsis("äöüß", 2), "äö...");
  EXPECT_EQ(get_ellipsis(base::Map{{"a", true}}, 100), "{'a': True}");
  EXPECT_EQ(get_ellipsis(base::List{1, 2, 3}, 4), "[1, ...");
}

}  // namespace
}  // namespace workflow::environment
