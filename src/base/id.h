#pragma once

#include <compare>
#include <cstdint>

#include <fmt/core.h>

namespace base {

// A database id that cannot be mistaken for the id of another table.
template <class Tag>
struct Id {
  std::int64_t value = 0;

  friend auto operator<=>(Id, Id) = default;
};

}  // namespace base

template <class Tag>
struct fmt::formatter<base::Id<Tag>> : fmt::formatter<std::int64_t> {
  auto format(base::Id<Tag> id, format_context& context) const {
    return formatter<std::int64_t>::format(id.value, context);
  }
};
