#pragma once

#include <span>
#include <string_view>

namespace brimor {

// One SQL file of migrations/, named by its file name without ".sql": "002_workflow".
struct Migration {
  std::string_view name;
  std::string_view sql;
};

// Every migration, in the order in which they apply.
std::span<const Migration> migrations();

}  // namespace brimor
