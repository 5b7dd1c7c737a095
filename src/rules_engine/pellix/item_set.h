#pragma once

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/value.h"

namespace rules_engine::pellix {

// The items of a list, found by base::loosely_equal in constant time: 1, 1.0 and true are one item,
// texts count case, maps compare by their entries whatever their order. Items that hold a
// template object, which decides its own equality, are searched one by one. Refers to `items`,
// which must outlive it.
class ItemSet {
 public:
  explicit ItemSet(const base::List& items);

  bool contains(const base::Value& wanted) const { return find(wanted).has_value(); }
  // The index of the first item that equals `wanted`.
  std::optional<std::size_t> find(const base::Value& wanted) const;

 private:
  // The first index of each distinct item, by hash.
  std::unordered_multimap<std::size_t, std::size_t> by_hash_;
  std::vector<std::size_t> unhashed_;
  const base::List& items_;
};

// A hash that agrees with base::loosely_equal; empty for a value that holds a template object.
std::optional<std::size_t> loose_hash(const base::Value& value);

}  // namespace rules_engine::pellix
