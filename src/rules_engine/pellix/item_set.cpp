#include "rules_engine/pellix/item_set.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <string>

namespace rules_engine::pellix {
namespace {

using base::Value;

constexpr std::size_t mix(std::size_t seed, std::size_t hash) {
  return seed ^ (hash + 0x9e3779b97f4a7c15ULL + (seed << 6U) + (seed >> 2U));
}

// Numbers that are equal hash alike: a whole float as the integer that it equals.
std::size_t number_hash(const Value& value) {
  if (value.is_bool()) return std::hash<std::int64_t>{}(value.as_bool() ? 1 : 0);
  if (value.is_integer()) return std::hash<std::int64_t>{}(value.as_integer());
  const double number = value.as_number();
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (number >= -kLimit && number < kLimit && number == std::trunc(number)) {
    return std::hash<std::int64_t>{}(static_cast<std::int64_t>(number));
  }
  return std::hash<std::uint64_t>{}(std::bit_cast<std::uint64_t>(number));
}

}  // namespace

std::optional<std::size_t> loose_hash(const Value& value) {
  constexpr std::size_t kNull = 0x5bd1e995;
  switch (value.kind()) {
    case Value::Kind::null: return kNull;
    case Value::Kind::boolean:
    case Value::Kind::integer:
    case Value::Kind::floating: return number_hash(value);
    case Value::Kind::text: return std::hash<std::string>{}(value.as_text());
    case Value::Kind::list: {
      const base::DepthGuard depth;
      std::size_t hash = 0x1f;
      for (const Value& item : value.as_list()) {
        const auto inner = loose_hash(item);
        if (!inner) return std::nullopt;
        hash = mix(hash, *inner);
      }
      return hash;
    }
    case Value::Kind::map: {
      const base::DepthGuard depth;
      // A sum, since the order of the entries does not count.
      std::size_t hash = 0x3b;
      for (const auto& [key, item] : value.as_map()) {
        const auto inner = loose_hash(item);
        if (!inner) return std::nullopt;
        hash += mix(std::hash<std::string>{}(key), *inner);
      }
      return hash;
    }
    case Value::Kind::object: break;
  }
  return std::nullopt;
}

ItemSet::ItemSet(const base::List& items) : items_(items) {
  by_hash_.reserve(items.size());
  for (std::size_t at = 0; at < items.size(); ++at) {
    const auto hash = loose_hash(items[at]);
    if (!hash) {
      unhashed_.push_back(at);
      continue;
    }
    const auto [from, to] = by_hash_.equal_range(*hash);
    const bool repeated = std::any_of(from, to, [&](const auto& entry) {
      return base::loosely_equal(items_[entry.second], items[at]);
    });
    if (!repeated) by_hash_.emplace(*hash, at);
  }
}

std::optional<std::size_t> ItemSet::find(const Value& wanted) const {
  const auto hash = loose_hash(wanted);
  if (!hash) {
    for (std::size_t at = 0; at < items_.size(); ++at) {
      if (base::loosely_equal(items_[at], wanted)) return at;
    }
    return std::nullopt;
  }
  std::optional<std::size_t> first;
  const auto [from, to] = by_hash_.equal_range(*hash);
  for (auto entry = from; entry != to && !first; ++entry) {
    if (base::loosely_equal(items_[entry->second], wanted)) first = entry->second;
  }
  for (const std::size_t at : unhashed_) {
    if (first && at > *first) break;
    if (base::loosely_equal(items_[at], wanted)) return at;
  }
  return first;
}

}  // namespace rules_engine::pellix
