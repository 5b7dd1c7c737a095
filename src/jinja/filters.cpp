// The built-in filters: `value | name(args)`.

#include <algorithm>
#include <cmath>
#include <random>

#include <boost/container/small_vector.hpp>

#include "base/text.h"
#include "jinja/text_ops.h"
#include "jinja/tree.h"

namespace jinja {
namespace {

// The text form of a value, with nothing for undefined.
std::string soft_text(const Value& value) { return to_text(value); }

std::int64_t int_param(const Value& value, std::string_view what) {
  return int_argument(value, what);
}

// Looks up "a.b.0" the way `{{ item.a.b[0] }}` would.
class AttributePath {
 public:
  AttributePath(const Value& attribute) {
    if (attribute.is_null()) return;
    if (attribute.is_integer()) {
      parts_.emplace_back(attribute);
      return;
    }
    // The usual case, one name, without splitting it.
    if (attribute.is_text() && attribute.as_text().find('.') == std::string::npos &&
        !attribute.as_text().empty() &&
        !std::isdigit(static_cast<unsigned char>(attribute.as_text().front()))) {
      parts_.emplace_back(attribute);
      return;
    }
    for (const auto& part : base::split(to_text(attribute), ".")) {
      const bool digits = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      });
      parts_.emplace_back(digits ? Value(std::stoll(part)) : Value(part));
    }
  }
  bool empty() const { return parts_.empty(); }
  // The stored value itself, when every step is an entry of a map; null otherwise.
  const Value* find(const Value& value) const {
    const Value* current = &value;
    for (const auto& part : parts_) {
      if (!current->is_map() || !part.is_text()) return nullptr;
      current = current->as_map().find(part.as_text());
      if (current == nullptr) return nullptr;
    }
    return current;
  }

  Value get(Render& render, const Value& value, const Value* fallback = nullptr) const {
    // Walks stored values without copies, as far as they are map entries.
    const Value* current = &value;
    Value held;
    for (const auto& part : parts_) {
      if (current->is_map() && part.is_text()) {
        if (const Value* found = current->as_map().find(part.as_text())) {
          current = found;
          continue;
        }
      }
      held = get_item(render, *current, part);
      current = &held;
      if (is_undefined(held)) break;
    }
    if (fallback != nullptr && is_undefined(*current)) return *fallback;
    return *current;
  }

 private:
  // Most paths are one name: held in place, with no allocation.
  boost::container::small_vector<Value, 2> parts_;
};

// Several attribute paths separated by commas, as sort() takes them.
std::vector<AttributePath> attribute_paths(const Value& attribute) {
  std::vector<AttributePath> paths;
  if (attribute.is_text() && base::contains(attribute.as_text(), ",")) {
    for (const auto& part : base::split(attribute.as_text(), ",")) {
      paths.emplace_back(Value(std::string(base::trim(part))));
    }
  } else {
    paths.emplace_back(attribute);
  }
  return paths;
}

Value fold_case(const Value& value, bool case_sensitive) {
  if (!case_sensitive && value.is_text()) return base::to_lower(value.as_text());
  return value;
}

// A merge sort that stays in bounds whatever the comparison says.
template <class Less>
void merge_sort(std::vector<std::size_t>& order, const Less& less) {
  if (order.size() < 2) return;
  std::vector<std::size_t> scratch(order.size());
  for (std::size_t width = 1; width < order.size(); width *= 2) {
    for (std::size_t low = 0; low < order.size(); low += 2 * width) {
      const std::size_t mid = std::min(low + width, order.size());
      const std::size_t high = std::min(low + 2 * width, order.size());
      std::size_t a = low;
      std::size_t b = mid;
      std::size_t out = low;
      while (a < mid && b < high)
        scratch[out++] = less(order[b], order[a]) ? order[b++] : order[a++];
      while (a < mid) scratch[out++] = order[a++];
      while (b < high) scratch[out++] = order[b++];
    }
    order.swap(scratch);
  }
}

// A short list is sorted as Python sorts one: the run at its start, then binary insertion. The
// comparisons come in Python's order, so that a list of kinds that do not compare fails with the
// error that Python's would.
template <class Less>
void insertion_sort(std::vector<std::size_t>& order, const Less& less) {
  const std::size_t size = order.size();
  if (size < 2) return;
  std::size_t run = 2;
  if (less(order[1], order[0])) {
    while (run < size && less(order[run], order[run - 1])) ++run;
    std::reverse(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(run));
  } else {
    while (run < size && !less(order[run], order[run - 1])) ++run;
  }
  for (std::size_t start = run; start < size; ++start) {
    const std::size_t pivot = order[start];
    std::size_t low = 0;
    std::size_t high = start;
    while (low < high) {
      const std::size_t middle = low + ((high - low) >> 1);
      if (less(pivot, order[middle])) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    std::move_backward(order.begin() + static_cast<std::ptrdiff_t>(low),
                       order.begin() + static_cast<std::ptrdiff_t>(start),
                       order.begin() + static_cast<std::ptrdiff_t>(start + 1));
    order[low] = pivot;
  }
}

// Sorts `items` by `keys`, stably; in reverse as Python does it, by sorting the reversed list and
// reversing the result.
List sorted_by(const List& items, const List& keys, bool reverse) {
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (reverse) std::reverse(order.begin(), order.end());
  const auto less = [&](std::size_t a, std::size_t b) { return compare(keys[a], keys[b]) == -1; };
  if (order.size() <= 64) {
    insertion_sort(order, less);
  } else {
    merge_sort(order, less);
  }
  if (reverse) std::reverse(order.begin(), order.end());
  List result;
  result.reserve(items.size());
  for (auto i : order) result.push_back(items[i]);
  return result;
}

Value keyed(Render& render, const Value& item, const std::vector<AttributePath>& paths,
            bool case_sensitive) {
  if (paths.size() == 1) return fold_case(paths.front().get(render, item), case_sensitive);
  List parts;
  for (const auto& path : paths) parts.push_back(fold_case(path.get(render, item), case_sensitive));
  return make_tuple(std::move(parts));
}

Value filter_abs(Render&, const Value& value, Args& args) {
  no_arguments("abs", args);
  if (is_undefined(value)) throw error("TypeError", "bad operand type for abs(): 'Undefined'");
  if (value.is_integer() || value.is_bool()) {
    const std::int64_t number = to_int(value);
    if (number == INT64_MIN)
      throw error("OverflowError", "integer overflow: the result does not fit in 64 bits");
    return number < 0 ? -number : number;
  }
  if (value.is_float()) return std::fabs(value.as_number());
  throw error("TypeError", "bad operand type for abs(): '{}'", type_name(value));
}

Value filter_attr(Render& render, const Value& value, Args& args) {
  Params params("attr", args, {"name"}, 1);
  const std::string name = to_text(params.get(0));
  require_defined(value);
  if (name.starts_with("_")) return undefined_attribute(value, name);
  if (value.is_object()) {
    if (const auto* entity = dynamic_cast<const Entity*>(&value.as_object())) {
      if (auto found = entity->attribute(render, name)) return *found;
    }
  } else if (has_method(value, name)) {
    return Value(std::make_shared<BoundMethod>(value, name));
  }
  return undefined_attribute(value, name);
}

bool is_numeric_count(const Value& value) {
  return value.is_integer() || value.is_bool() || value.is_float();
}

Value filter_batch(Render& render, const Value& value, Args& args) {
  Params params("batch", args, {"linecount", "fill_with"}, 1);
  // A linecount that is no number never closes a batch, as it never equals a count.
  const Value& linecount = params.get(0);
  const std::int64_t size = is_numeric_count(linecount) ? int_param(linecount, "linecount") : -1;
  List batches;
  List current;
  // A batch is closed when the next item arrives, so a size of 0 gives one empty batch first
  // and a negative size never closes one.
  for (auto& item : iterate(value)) {
    if (static_cast<std::int64_t>(current.size()) == size) {
      batches.emplace_back(std::move(current));
      current = List();
    }
    current.push_back(std::move(item));
  }
  if (!current.empty()) {
    if (params.has(1) && !params.get(1).is_null() && is_numeric_count(linecount)) {
      render.charge(static_cast<std::size_t>(size) * sizeof(Value));
      while (static_cast<std::int64_t>(current.size()) < size) current.push_back(params.get(1));
    }
    batches.emplace_back(std::move(current));
  }
  return batches;
}

Value filter_capitalize(Render&, const Value& value, Args& args) {
  no_arguments("capitalize", args);
  return capitalize(soft_text(value));
}

Value filter_center(Render& render, const Value& value, Args& args) {
  Params params("center", args, {"width"});
  const std::int64_t width = params.has(0) ? int_param(params.get(0), "width") : 80;
  render.charge(static_cast<std::size_t>(std::max<std::int64_t>(width, 0)));
  return pad(soft_text(value), width, ' ', Align::center);
}

Value filter_default(Render&, const Value& value, Args& args) {
  Params params("default", args, {"default_value", "boolean"});
  const bool boolean = params.has(1) && truthy(params.get(1));
  if (is_undefined(value) || (boolean && !truthy(value))) return params.get_or(0, Value(""));
  return value;
}

Value filter_dictsort(Render&, const Value& value, Args& args) {
  Params params("dictsort", args, {"case_sensitive", "by", "reverse"});
  const bool case_sensitive = params.has(0) && truthy(params.get(0));
  const std::string by = params.has(1) ? to_text(params.get(1)) : "key";
  const bool reverse = params.has(2) && truthy(params.get(2));
  if (by != "key" && by != "value") {
    throw error("FilterArgumentError", "You can only sort by either \"key\" or \"value\"");
  }
  require_defined(value);
  if (!value.is_map())
    throw error("AttributeError", "'{}' object has no attribute 'items'", type_name(value));
  List pairs;
  List keys;
  for (const auto& entry : value.as_map()) {
    Value key = key_value(entry.key);
    keys.push_back(fold_case(by == "key" ? key : entry.value, case_sensitive));
    pairs.push_back(make_tuple({key, entry.value}));
  }
  return sorted_by(pairs, keys, reverse);
}

Value filter_escape(Render&, const Value& value, Args& args) {
  no_arguments("escape", args);
  return escape_value(value);
}

Value filter_forceescape(Render&, const Value& value, Args& args) {
  no_arguments("forceescape", args);
  return make_markup(html_escape(to_text(value)));
}

Value filter_filesizeformat(Render&, const Value& value, Args& args) {
  Params params("filesizeformat", args, {"binary"});
  const bool binary = params.has(0) && truthy(params.get(0));
  const double bytes = to_float(value);
  const double base = binary ? 1024 : 1000;
  static constexpr std::string_view kBinary[] = {"KiB", "MiB", "GiB", "TiB",
                                                 "PiB", "EiB", "ZiB", "YiB"};
  static constexpr std::string_view kDecimal[] = {"kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  if (bytes == 1) return "1 Byte";
  if (bytes < base) return fmt::format("{} Bytes", static_cast<std::int64_t>(bytes));
  for (int i = 0; i < 8; ++i) {
    const double unit = std::pow(base, i + 2);
    if (bytes < unit || i == 7) {
      return fmt::format("{:.1f} {}", base * bytes / unit, binary ? kBinary[i] : kDecimal[i]);
    }
  }
  return "";
}

Value filter_first(Render&, const Value& value, Args& args) {
  no_arguments("first", args);
  if (const List* items = sequence_of(value)) {
    if (!items->empty()) return items->front();
  } else {
    List all = iterate(value);
    if (!all.empty()) return all.front();
  }
  return Value(std::make_shared<Undefined>("No first item, sequence was empty."));
}

Value filter_last(Render&, const Value& value, Args& args) {
  no_arguments("last", args);
  List all = iterate(value);
  if (!all.empty()) return all.back();
  return Value(std::make_shared<Undefined>("No last item, sequence was empty."));
}

Value filter_float(Render&, const Value& value, Args& args) {
  Params params("float", args, {"default"});
  require_defined(value);
  try {
    return to_float(value);
  } catch (const base::Error& failure) {
    if (failure.kind() != "ValueError" && failure.kind() != "TypeError") throw;
    return params.get_or(0, Value(0.0));
  }
}

Value filter_format(Render& render, const Value& value, Args& args) {
  if (!args.positional.empty() && !args.keywords.empty()) {
    throw error("FilterArgumentError",
                "can't handle positional and keyword arguments at the same time");
  }
  const std::string format = soft_text(value);
  if (!args.keywords.empty()) {
    Map named;
    for (auto& [key, item] : args.keywords) named.set(key, item);
    return percent_format(render, format, Value(std::move(named)));
  }
  return percent_format(render, format, make_tuple(args.positional));
}

// What groupby yields: a tuple that also answers to .grouper and .list.
class Group final : public Entity {
 public:
  Group(Value grouper, List items) : items_{std::move(grouper), Value(std::move(items))} {}
  std::string_view type_name() const override { return "tuple"; }
  std::string repr() const override { return Tuple(items_).repr(); }
  Value plain() const override { return Tuple(items_).plain(); }
  bool equals(const Value& other) const override { return Tuple(items_).equals(other); }
  std::optional<int> compare(const Value& other) const override {
    return Tuple(items_).compare(other);
  }
  const List* sequence() const override { return &items_; }
  std::optional<Value> attribute(Render&, std::string_view name) const override {
    if (name == "grouper") return items_[0];
    if (name == "list") return items_[1];
    return std::nullopt;
  }

 private:
  List items_;
};

Value filter_groupby(Render& render, const Value& value, Args& args) {
  Params params("groupby", args, {"attribute", "default", "case_sensitive"}, 1);
  const AttributePath path(params.get(0));
  const Value* fallback = params.has(1) ? &params.get(1) : nullptr;
  const bool case_sensitive = params.has(2) && truthy(params.get(2));
  const List items = iterate(value);
  List keys;
  for (const auto& item : items)
    keys.push_back(fold_case(path.get(render, item, fallback), case_sensitive));
  const List sorted = sorted_by(items, keys, false);
  List sorted_keys;
  for (const auto& item : sorted)
    sorted_keys.push_back(fold_case(path.get(render, item, fallback), case_sensitive));
  List groups;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= sorted.size(); ++i) {
    if (i == sorted.size() || !equal(sorted_keys[i], sorted_keys[start])) {
      List members(sorted.begin() + static_cast<std::ptrdiff_t>(start),
                   sorted.begin() + static_cast<std::ptrdiff_t>(i));
      Value grouper =
          case_sensitive ? sorted_keys[start] : path.get(render, members.front(), fallback);
      groups.emplace_back(std::make_shared<Group>(std::move(grouper), std::move(members)));
      start = i;
    }
  }
  return groups;
}

Value filter_indent(Render& render, const Value& value, Args& args) {
  Params params("indent", args, {"width", "first", "blank"});
  std::string indention;
  if (params.has(0) && params.get(0).is_text()) {
    indention = params.get(0).as_text();
  } else {
    const std::int64_t width = params.has(0) ? int_param(params.get(0), "width") : 4;
    render.charge(static_cast<std::size_t>(std::max<std::int64_t>(width, 0)));
    indention = std::string(static_cast<std::size_t>(std::max<std::int64_t>(width, 0)), ' ');
  }
  const bool first = params.has(1) && truthy(params.get(1));
  const bool blank = params.has(2) && truthy(params.get(2));
  require_defined(value);
  if (value.is_list()) throw error("AttributeError", "'list' object has no attribute 'splitlines'");
  if (!value.is_text()) {
    throw error("TypeError", "unsupported operand type(s) for +=: '{}' and 'str'",
                type_name(value));
  }
  const std::vector<std::string> lines = split_lines(soft_text(value) + "\n", false);
  std::string result;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      result += "\n";
      if (blank || !lines[i].empty()) result += indention;
    }
    result += lines[i];
    render.check_size(result.size());
  }
  if (first) result = indention + result;
  render.check_size(result.size());
  return result;
}

Value filter_int(Render&, const Value& value, Args& args) {
  Params params("int", args, {"default", "base"});
  Value fallback = params.get_or(0, Value(0));
  const std::int64_t base = params.has(1) ? int_param(params.get(1), "base") : 10;
  require_defined(value);
  auto soft = [](auto&& attempt) -> std::optional<std::int64_t> {
    try {
      return attempt();
    } catch (const base::Error& failure) {
      if (failure.kind() != "ValueError" && failure.kind() != "TypeError") throw;
      return std::nullopt;
    }
  };
  if (auto number = soft(
          [&] { return value.is_text() ? parse_int(value.as_text(), base) : to_int(value); })) {
    return *number;
  }
  if (auto number = soft([&] { return to_int(Value(to_float(value))); })) return *number;
  return fallback;
}

Value filter_items(Render&, const Value& value, Args& args) {
  no_arguments("items", args);
  if (is_undefined(value)) return List();
  if (!value.is_map()) throw error("TypeError", "Can only get item pairs from a mapping.");
  List pairs;
  for (const auto& entry : value.as_map())
    pairs.push_back(make_tuple({key_value(entry.key), entry.value}));
  return pairs;
}

Value filter_join(Render& render, const Value& value, Args& args) {
  Params params("join", args, {"d", "attribute"});
  const Value given_separator = params.has(0) ? params.get(0) : Value("");
  const AttributePath path(params.get(1));
  // When autoescaping, a Markup separator or item makes the whole a Markup, with the rest
  // escaped.
  bool markup = false;
  if (render.autoescape) {
    markup = is_markup(given_separator);
    for (const auto& item : iterate(value)) {
      if (markup) break;
      markup = is_markup(path.empty() ? item : path.get(render, item));
    }
  }
  const std::string separator = soft_text(markup ? escape_value(given_separator) : given_separator);
  std::string joined;
  if (value.is_list() && path.empty() && !markup) {
    // Texts joined as they are: their size is known up front.
    std::size_t size = 0;
    for (const auto& item : value.as_list()) {
      size += (item.is_text() ? item.as_text().size() : 8) + separator.size();
    }
    joined.reserve(size);
  }
  bool first = true;
  auto add = [&](const Value& item) {
    if (!first) joined += separator;
    first = false;
    if (!path.empty()) {
      const Value part = path.get(render, item);
      append_text(joined, markup ? escape_value(part) : part);
    } else if (markup) {
      append_text(joined, escape_value(item));
    } else {
      append_text(joined, item);
    }
    render.check_size(joined.size());
  };
  if (value.is_list()) {
    for (const auto& item : value.as_list()) add(item);
  } else {
    for (const auto& item : iterate(value)) add(item);
  }
  render.check_size(joined.size());
  if (markup) return make_markup(std::move(joined));
  return joined;
}

Value filter_length(Render&, const Value& value, Args& args) {
  no_arguments("length", args);
  return length(value);
}

Value filter_list(Render&, const Value& value, Args& args) {
  no_arguments("list", args);
  return iterate(value);
}

Value filter_lower(Render&, const Value& value, Args& args) {
  no_arguments("lower", args);
  return base::to_lower(soft_text(value));
}

Value filter_upper(Render&, const Value& value, Args& args) {
  no_arguments("upper", args);
  return base::to_upper(soft_text(value));
}

// What map(), select() and their kin apply to each item.
Value apply_filter(Render& render, const Value& item, std::string_view name, Args args) {
  const auto host = render.registry.filters.find(std::string(name));
  if (host != render.registry.filters.end()) return host->second(item, args);
  FilterFn filter = find_filter(name);
  if (filter == nullptr) throw error("TemplateRuntimeError", "No filter named '{}'.", name);
  return run_filter(render, name, filter, item, args);
}

Value filter_map(Render& render, const Value& value, Args& args) {
  List result;
  // Nothing to map in a value that is false, such as none for an optional field.
  if (!truthy(value)) return result;
  if (const Value* attribute = args.keyword("attribute")) {
    const AttributePath path(*attribute);
    const Value* fallback = args.keyword("default");
    for (const auto& [key, item] : args.keywords) {
      if (key != "attribute" && key != "default") {
        throw error("FilterArgumentError", "Unexpected keyword argument '{}'", key);
      }
    }
    if (value.is_list()) {
      result.reserve(value.as_list().size());
      for (const auto& item : value.as_list()) result.push_back(path.get(render, item, fallback));
    } else {
      for (const auto& item : iterate(value)) result.push_back(path.get(render, item, fallback));
    }
    return result;
  }
  if (args.positional.empty()) throw error("FilterArgumentError", "map requires a filter argument");
  const std::string name = to_text(args.positional.front());
  Args rest = args;
  rest.positional.erase(rest.positional.begin());
  for (const auto& item : iterate(value)) result.push_back(apply_filter(render, item, name, rest));
  return result;
}

Value extreme(Render& render, const Value& value, Args& args, std::string_view name, int sign) {
  Params params(name, args, {"case_sensitive", "attribute"});
  const bool case_sensitive = params.has(0) && truthy(params.get(0));
  const AttributePath path(params.get(1));
  const List items = iterate(value);
  if (items.empty())
    return Value(std::make_shared<Undefined>("No aggregated item, sequence was empty."));
  std::size_t best = 0;
  Value best_key = fold_case(path.empty() ? items[0] : path.get(render, items[0]), case_sensitive);
  for (std::size_t i = 1; i < items.size(); ++i) {
    Value key = fold_case(path.empty() ? items[i] : path.get(render, items[i]), case_sensitive);
    if (compare(key, best_key) == sign) {
      best = i;
      best_key = std::move(key);
    }
  }
  return items[best];
}

Value filter_max(Render& render, const Value& value, Args& args) {
  return extreme(render, value, args, "max", 1);
}
Value filter_min(Render& render, const Value& value, Args& args) {
  return extreme(render, value, args, "min", -1);
}

// Python's pprint.pformat(): the repr with map keys sorted, broken over lines of 80 characters.
class Pretty {
 public:
  std::string format(const Value& value) {
    write(value, 0, 0, 1);
    return std::move(out_);
  }

 private:
  static constexpr std::int64_t kWidth = 80;

  static std::int64_t width_of(std::string_view text) {
    return static_cast<std::int64_t>(text_length(text));
  }

  static std::vector<std::pair<Value, const Value*>> sorted_entries(const Map& map) {
    std::vector<std::pair<Value, const Value*>> entries;
    for (const auto& entry : map) entries.emplace_back(key_value(entry.key), &entry.value);
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    merge_sort(order, [&](std::size_t a, std::size_t b) {
      const Value& left = entries[a].first;
      const Value& right = entries[b].first;
      try {
        return compare(left, right) == -1;
      } catch (const base::Error&) {
        return type_name(left) < type_name(right);
      }
    });
    std::vector<std::pair<Value, const Value*>> result;
    result.reserve(order.size());
    for (auto i : order) result.push_back(entries[i]);
    return result;
  }

  // The one-line form, with sorted maps.
  // A group of groupby is no plain tuple to Python's pprint: it prints as its repr, whole.
  static bool is_group(const Value& value) {
    return value.is_object() && dynamic_cast<const Group*>(&value.as_object()) != nullptr;
  }

  static std::string line(const Value& value) {
    base::DepthGuard guard;
    if (is_group(value)) return to_repr(value);
    if (value.is_map()) {
      std::string text = "{";
      bool first = true;
      for (const auto& [key, item] : sorted_entries(value.as_map())) {
        if (!first) text += ", ";
        first = false;
        text += line(key) + ": " + line(*item);
      }
      return text + "}";
    }
    if (const List* items = sequence_of(value)) {
      const bool tuple = !value.is_list();
      std::string text = tuple ? "(" : "[";
      for (std::size_t i = 0; i < items->size(); ++i) {
        if (i > 0) text += ", ";
        text += line((*items)[i]);
      }
      if (tuple && items->size() == 1) text += ",";
      return text + (tuple ? ")" : "]");
    }
    return to_repr(value);
  }

  void write(const Value& value, std::int64_t indent, std::int64_t allowance, int level) {
    base::DepthGuard guard;
    const std::string rep = line(value);
    if (width_of(rep) <= kWidth - indent - allowance || is_group(value)) {
      out_ += rep;
      return;
    }
    if (value.is_map() && !value.as_map().empty()) {
      out_ += "{";
      const auto entries = sorted_entries(value.as_map());
      const std::int64_t inner = indent + 1;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const bool last = i + 1 == entries.size();
        const std::string key = line(entries[i].first);
        out_ += key + ": ";
        write(*entries[i].second, inner + width_of(key) + 2, last ? allowance + 1 : 1, level + 1);
        if (!last) out_ += ",\n" + std::string(static_cast<std::size_t>(inner), ' ');
      }
      out_ += "}";
      return;
    }
    if (const List* items = sequence_of(value); items != nullptr && !items->empty()) {
      const bool tuple = !value.is_list();
      const std::string end = tuple ? (items->size() == 1 ? ",)" : ")") : "]";
      out_ += tuple ? "(" : "[";
      const std::int64_t inner = indent + 1;
      for (std::size_t i = 0; i < items->size(); ++i) {
        const bool last = i + 1 == items->size();
        if (i > 0) out_ += ",\n" + std::string(static_cast<std::size_t>(inner), ' ');
        write((*items)[i], inner, last ? allowance + width_of(end) : 1, level + 1);
      }
      out_ += end;
      return;
    }
    if (value.is_text() && !value.as_text().empty()) {
      text(value.as_text(), indent, allowance, level);
      return;
    }
    out_ += rep;
  }

  // A long text as adjacent literals, cut after blanks.
  void text(const std::string& value, std::int64_t indent, std::int64_t allowance, int level) {
    if (level == 1) {
      ++indent;
      ++allowance;
    }
    const std::int64_t width = kWidth - indent;
    std::vector<std::string> chunks;
    const auto lines = split_lines(value, true);
    std::string last_rep;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& piece = lines[i];
      last_rep = Value(piece).repr();
      const bool last_line = i + 1 == lines.size();
      if (width_of(last_rep) <= width - (last_line ? allowance : 0)) {
        chunks.push_back(last_rep);
        continue;
      }
      // Runs of non-blanks, each with the blanks after it.
      std::vector<std::string> parts;
      const auto codes = code_points(piece);
      std::size_t at = 0;
      while (at < codes.size()) {
        std::size_t end = at;
        while (end < codes.size() && !is_space_code(codes[end])) ++end;
        while (end < codes.size() && is_space_code(codes[end])) ++end;
        parts.push_back(from_code_points(codes, at, end));
        at = end;
      }
      std::string current;
      for (std::size_t j = 0; j < parts.size(); ++j) {
        const std::string candidate = current + parts[j];
        const std::int64_t room = width - (j + 1 == parts.size() && last_line ? allowance : 0);
        if (width_of(Value(candidate).repr()) > room) {
          if (!current.empty()) chunks.push_back(Value(current).repr());
          current = parts[j];
        } else {
          current = candidate;
        }
      }
      if (!current.empty()) chunks.push_back(Value(current).repr());
    }
    if (chunks.size() == 1) {
      out_ += last_rep;
      return;
    }
    if (level == 1) out_ += "(";
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (i > 0) out_ += "\n" + std::string(static_cast<std::size_t>(indent), ' ');
      out_ += chunks[i];
    }
    if (level == 1) out_ += ")";
  }

  std::string out_;
};

Value filter_pprint(Render& render, const Value& value, Args& args) {
  no_arguments("pprint", args);
  std::string text = Pretty().format(value);
  render.check_size(text.size());
  return text;
}

Value filter_random(Render&, const Value& value, Args& args) {
  no_arguments("random", args);
  const List items = iterate(value);
  if (items.empty()) {
    return Value(std::make_shared<Undefined>("No random item, sequence was empty."));
  }
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, items.size() - 1);
  return items[pick(generator)];
}

// select, reject, selectattr and rejectattr.
Value select(Render& render, const Value& value, Args& args, bool keep, bool by_attribute) {
  List result;
  // Nothing to pick from a value that is false, such as none for an optional field.
  if (!truthy(value)) return result;
  std::size_t next = 0;
  AttributePath path{Value()};
  if (by_attribute) {
    if (args.positional.empty()) {
      throw error("FilterArgumentError", "Missing parameter for attribute name");
    }
    path = AttributePath(args.positional[next++]);
  }
  TestFn test = nullptr;
  Args rest;
  if (next < args.positional.size()) {
    const std::string name = to_text(args.positional[next++]);
    test = find_test(name);
    if (test == nullptr) throw error("TemplateRuntimeError", "No test named '{}'.", name);
    rest.positional.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(next),
                           args.positional.end());
    rest.keywords = args.keywords;
  }
  auto passes = [&](const Value& tested) {
    return test != nullptr ? test(render, tested, rest) : truthy(tested);
  };
  auto visit = [&](const Value& item) {
    // A stored entry is tested in place; only what has to be looked up is made.
    const Value* found = by_attribute ? path.find(item) : &item;
    const bool passed = found != nullptr ? passes(*found) : passes(path.get(render, item));
    if (passed == keep) result.push_back(item);
  };
  if (value.is_list()) {
    result.reserve(value.as_list().size());
    for (const auto& item : value.as_list()) visit(item);
  } else {
    for (const auto& item : iterate(value)) visit(item);
  }
  return result;
}

Value filter_select(Render& render, const Value& value, Args& args) {
  return select(render, value, args, true, false);
}
Value filter_reject(Render& render, const Value& value, Args& args) {
  return select(render, value, args, false, false);
}
Value filter_selectattr(Render& render, const Value& value, Args& args) {
  return select(render, value, args, true, true);
}
Value filter_rejectattr(Render& render, const Value& value, Args& args) {
  return select(render, value, args, false, true);
}

Value filter_replace(Render& render, const Value& value, Args& args) {
  Params params("replace", args, {"old", "new", "count"}, 2);
  const std::int64_t count =
      params.has(2) && !params.get(2).is_null() ? int_param(params.get(2), "count") : -1;
  const bool markup_part = is_markup(params.get(0)) || is_markup(params.get(1));
  if (render.autoescape && (is_markup(value) || markup_part)) {
    // A Markup, or a text with a Markup part, is escaped and gets its parts escaped: it stays safe.
    std::string result =
        replace_text(to_text(escape_value(value)), to_text(escape_value(params.get(0))),
                     to_text(escape_value(params.get(1))), count, render.limits.max_output);
    render.check_size(result.size());
    return make_markup(std::move(result));
  }
  std::string result = replace_text(soft_text(unmarked(value)), soft_text(params.get(0)),
                                    soft_text(params.get(1)), count, render.limits.max_output);
  render.check_size(result.size());
  return result;
}

Value filter_reverse(Render&, const Value& value, Args& args) {
  no_arguments("reverse", args);
  if (value.is_text()) return reverse_text(value.as_text());
  if (!value.is_map() && sequence_of(value) == nullptr && !is_undefined(value)) {
    throw error("FilterArgumentError", "argument must be iterable");
  }
  List items = iterate(value);
  std::reverse(items.begin(), items.end());
  return items;
}

Value filter_round(Render&, const Value& value, Args& args) {
  Params params("round", args, {"precision", "method"});
  const std::int64_t precision = params.has(0) ? int_param(params.get(0), "precision") : 0;
  const std::string method = params.has(1) ? to_text(params.get(1)) : "common";
  if (method != "common" && method != "ceil" && method != "floor") {
    throw error("FilterArgumentError", "method must be common, ceil or floor");
  }
  // Rounding up or down computes with the value first; rounding asks it for its own method.
  if (method != "common") require_defined(value);
  if (!value.is_number() && !value.is_bool()) {
    throw error("TypeError", "type {} doesn't define __round__ method", type_name(value));
  }
  if (method == "common") return round_number(value, precision);
  const double scale = std::pow(10.0, static_cast<double>(precision));
  const double scaled = to_float(value) * scale;
  return (method == "ceil" ? std::ceil(scaled) : std::floor(scaled)) / scale;
}

Value filter_safe(Render&, const Value& value, Args& args) {
  no_arguments("safe", args);
  return is_markup(value) ? value : make_markup(soft_text(value));
}

Value filter_slice(Render& render, const Value& value, Args& args) {
  Params params("slice", args, {"slices", "fill_with"}, 1);
  const std::int64_t slices = int_param(params.get(0), "slices");
  if (slices == 0) throw error("ZeroDivisionError", "integer division or modulo by zero");
  const List items = iterate(value);
  if (slices < 0) return List{};
  render.charge(static_cast<std::size_t>(slices) * sizeof(Value));
  const auto count = static_cast<std::int64_t>(items.size());
  const std::int64_t per_slice = count / slices;
  const std::int64_t with_extra = count % slices;
  std::int64_t offset = 0;
  List result;
  for (std::int64_t i = 0; i < slices; ++i) {
    const std::int64_t start = offset + i * per_slice;
    if (i < with_extra) ++offset;
    const std::int64_t end = offset + (i + 1) * per_slice;
    List part(items.begin() + start, items.begin() + end);
    if (params.has(1) && !params.get(1).is_null() && i >= with_extra) part.push_back(params.get(1));
    result.emplace_back(std::move(part));
  }
  return result;
}

Value filter_sort(Render& render, const Value& value, Args& args) {
  Params params("sort", args, {"reverse", "case_sensitive", "attribute"});
  const bool reverse = params.has(0) && truthy(params.get(0));
  const bool case_sensitive = params.has(1) && truthy(params.get(1));
  const List items = iterate(value);
  const auto paths = attribute_paths(params.get(2));
  List keys;
  for (const auto& item : items) {
    // Attributes give a tuple of keys, in which two undefined ones are equal and need no order.
    Value key = keyed(render, item, paths, case_sensitive);
    if (paths.size() == 1) key = make_tuple(List{std::move(key)});
    keys.push_back(std::move(key));
  }
  return sorted_by(items, keys, reverse);
}

Value filter_string(Render&, const Value& value, Args& args) {
  no_arguments("string", args);
  return soft_text(value);
}

Value filter_striptags(Render&, const Value& value, Args& args) {
  no_arguments("striptags", args);
  return strip_tags(soft_text(value));
}

Value filter_sum(Render& render, const Value& value, Args& args) {
  Params params("sum", args, {"attribute", "start"});
  const AttributePath path(params.get(0));
  Value total = params.get_or(1, Value(0));
  for (const auto& item : iterate(value)) {
    total = arithmetic(render, Op::add, total, path.empty() ? item : path.get(render, item));
  }
  return total;
}

Value filter_title(Render&, const Value& value, Args& args) {
  no_arguments("title", args);
  return title_case(soft_text(value));
}

Value filter_tojson(Render& render, const Value& value, Args& args) {
  Params params("tojson", args, {"indent"});
  const std::int64_t indent =
      params.has(0) && !params.get(0).is_null() ? int_param(params.get(0), "indent") : -1;
  // Safe to put in HTML: the characters that matter there are written as escapes.
  return make_markup(python_json(value, indent, true, render.limits.max_output));
}

Value filter_trim(Render&, const Value& value, Args& args) {
  Params params("trim", args, {"chars"});
  const std::string text = soft_text(value);
  if (params.has(0) && !params.get(0).is_null())
    return strip_chars(text, soft_text(params.get(0)), true, true);
  return strip_space(text, true, true);
}

Value filter_truncate(Render&, const Value& value, Args& args) {
  Params params("truncate", args, {"length", "killwords", "end", "leeway"});
  const std::int64_t size = params.has(0) ? int_param(params.get(0), "length") : 255;
  const bool killwords = params.has(1) && truthy(params.get(1));
  const std::string end = params.has(2) ? soft_text(params.get(2)) : "...";
  const std::int64_t leeway =
      params.has(3) && !params.get(3).is_null() ? int_param(params.get(3), "leeway") : 5;
  const auto end_length = static_cast<std::int64_t>(text_length(end));
  if (size < end_length)
    throw error("AssertionError", "expected length >= {}, got {}", end_length, size);
  if (leeway < 0) throw error("AssertionError", "expected leeway >= 0, got {}", leeway);
  if (!value.is_text() && !is_undefined(value)) {
    // A sequence short enough comes back as it is; anything else has no length to cut.
    if (length(value) <= size + leeway) return value;
    // A list is cut and then fails to split; a map cannot even be cut.
    if (!killwords && !value.is_map()) {
      throw error("AttributeError", "'{}' object has no attribute 'rsplit'", type_name(value));
    }
    throw error("TypeError", "can only truncate a text, not '{}'", type_name(value));
  }
  const std::string text = soft_text(value);
  // What is short enough comes back as it is, an undefined value too.
  if (static_cast<std::int64_t>(text_length(text)) <= size + leeway) return value;
  std::string kept(base::first_code_points(text, static_cast<std::size_t>(size - end_length)));
  if (killwords) return kept + end;
  const auto blank = kept.rfind(' ');
  if (blank != std::string::npos) kept.resize(blank);
  return kept + end;
}

Value filter_unique(Render& render, const Value& value, Args& args) {
  Params params("unique", args, {"case_sensitive", "attribute"});
  const bool case_sensitive = params.has(0) && truthy(params.get(0));
  const AttributePath path(params.get(1));
  List result;
  List seen;
  for (const auto& item : iterate(value)) {
    Value key = fold_case(path.empty() ? item : path.get(render, item), case_sensitive);
    key_of(key);  // TypeError for what cannot be a key, a tuple holding a list too
    if (std::none_of(seen.begin(), seen.end(),
                     [&](const Value& known) { return equal(known, key); })) {
      seen.push_back(std::move(key));
      result.push_back(item);
    }
  }
  return result;
}

Value filter_urlencode(Render&, const Value& value, Args& args) {
  no_arguments("urlencode", args);
  if (value.is_text() || (!value.is_map() && sequence_of(value) == nullptr)) {
    return url_quote(soft_text(value), false);
  }
  std::string result;
  auto add = [&](const Value& key, const Value& item) {
    if (!result.empty()) result += "&";
    result += url_quote(soft_text(key), true) + "=" + url_quote(soft_text(item), true);
  };
  if (value.is_map()) {
    for (const auto& entry : value.as_map()) add(key_value(entry.key), entry.value);
  } else {
    for (const auto& pair : iterate(value)) {
      const List parts = iterate(pair);
      if (parts.size() != 2) throw error("ValueError", "urlencode needs pairs of key and value");
      add(parts[0], parts[1]);
    }
  }
  return result;
}

Value filter_urlize(Render& render, const Value& value, Args& args) {
  Params params("urlize", args, {"trim_url_limit", "nofollow", "target", "rel", "extra_schemes"});
  UrlizeOptions options;
  if (params.has(0) && !params.get(0).is_null())
    options.trim_limit = int_param(params.get(0), "trim_url_limit");
  options.nofollow = params.has(1) && truthy(params.get(1));
  if (params.has(2) && !params.get(2).is_null()) options.target = soft_text(params.get(2));
  if (params.has(3) && !params.get(3).is_null()) options.rel = soft_text(params.get(3));
  if (params.has(4) && !params.get(4).is_null()) {
    for (const Value& scheme : iterate(params.get(4))) {
      const std::string text = soft_text(scheme);
      if (!is_url_scheme(text)) {
        throw error("FilterArgumentError", "{} is not a valid scheme.", to_repr(scheme));
      }
      options.extra_schemes.push_back(text);
    }
  }
  // A Markup is escaped already.
  options.escaped = is_markup(value);
  std::string linked = urlize(soft_text(value), options);
  if (render.autoescape) return make_markup(std::move(linked));
  return linked;
}

Value filter_wordcount(Render&, const Value& value, Args& args) {
  no_arguments("wordcount", args);
  return word_count(soft_text(value));
}

Value filter_wordwrap(Render& render, const Value& value, Args& args) {
  Params params("wordwrap", args, {"width", "break_long_words", "wrapstring", "break_on_hyphens"});
  WrapOptions options;
  if (params.has(0)) options.width = int_param(params.get(0), "width");
  if (params.has(1)) options.break_long_words = truthy(params.get(1));
  if (params.has(2) && !params.get(2).is_null()) options.wrapstring = soft_text(params.get(2));
  if (params.has(3)) options.break_on_hyphens = truthy(params.get(3));
  if (options.width <= 0)
    throw error("ValueError", "invalid width {} (must be > 0)", options.width);
  require_defined(value);
  if (!value.is_text())
    throw error("AttributeError", "'{}' object has no attribute 'splitlines'", type_name(value));
  options.limit = render.limits.max_output;
  return word_wrap(value.as_text(), options);
}

Value filter_xmlattr(Render& render, const Value& value, Args& args) {
  Params params("xmlattr", args, {"autospace"});
  const bool autospace = !params.has(0) || truthy(params.get(0));
  require_defined(value);
  if (!value.is_map())
    throw error("AttributeError", "'{}' object has no attribute 'items'", type_name(value));
  std::string result;
  for (const auto& entry : value.as_map()) {
    if (entry.value.is_null() || is_undefined(entry.value)) continue;
    const std::string key = to_text(key_value(entry.key));
    if (key.find_first_of(" />=\t\n\r\f") != std::string::npos) {
      throw error("ValueError", "Invalid character in attribute name: {}", Value(key).repr());
    }
    if (!result.empty()) result += " ";
    result += html_escape(key) + "=\"" + to_text(escape_value(entry.value)) + "\"";
  }
  if (autospace && !result.empty()) result = " " + result;
  if (render.autoescape) return make_markup(std::move(result));
  return result;
}

Value filter_to_dict(Render&, const Value& value, Args& args) {
  no_arguments("toDict", args);
  return to_dict(value);
}

constexpr std::pair<std::string_view, FilterFn> kFilters[] = {
    {"abs", filter_abs},
    {"attr", filter_attr},
    {"batch", filter_batch},
    {"capitalize", filter_capitalize},
    {"center", filter_center},
    {"count", filter_length},
    {"d", filter_default},
    {"default", filter_default},
    {"dictsort", filter_dictsort},
    {"e", filter_escape},
    {"escape", filter_escape},
    {"filesizeformat", filter_filesizeformat},
    {"first", filter_first},
    {"float", filter_float},
    {"forceescape", filter_forceescape},
    {"format", filter_format},
    {"groupby", filter_groupby},
    {"indent", filter_indent},
    {"int", filter_int},
    {"items", filter_items},
    {"join", filter_join},
    {"last", filter_last},
    {"length", filter_length},
    {"list", filter_list},
    {"lower", filter_lower},
    {"map", filter_map},
    {"max", filter_max},
    {"min", filter_min},
    {"pprint", filter_pprint},
    {"random", filter_random},
    {"reject", filter_reject},
    {"rejectattr", filter_rejectattr},
    {"replace", filter_replace},
    {"reverse", filter_reverse},
    {"round", filter_round},
    {"safe", filter_safe},
    {"select", filter_select},
    {"selectattr", filter_selectattr},
    {"slice", filter_slice},
    {"sort", filter_sort},
    {"string", filter_string},
    {"striptags", filter_striptags},
    {"sum", filter_sum},
    {"title", filter_title},
    {"toDict", filter_to_dict},
    {"tojson", filter_tojson},
    {"trim", filter_trim},
    {"truncate", filter_truncate},
    {"unique", filter_unique},
    {"upper", filter_upper},
    {"urlencode", filter_urlencode},
    {"urlize", filter_urlize},
    {"wordcount", filter_wordcount},
    {"wordwrap", filter_wordwrap},
    {"xmlattr", filter_xmlattr},
};

}  // namespace

Value run_filter(Render& render, std::string_view name, FilterFn filter, const Value& value,
                 Args& args) {
  if (!is_markup(value)) return filter(render, value, args);
  // Filters that look at the value as a whole, Markup or not.
  static constexpr std::string_view kWhole[] = {"d",    "default", "e",      "escape",
                                                "safe", "pprint",  "urlize", "replace"};
  if (base::is_one_of(name, kWhole)) return filter(render, value, args);
  // Filters whose text stays safe, as the text methods of a Markup do.
  static constexpr std::string_view kKeep[] = {"capitalize", "center",  "format", "indent",
                                               "lower",      "upper",   "trim",   "truncate",
                                               "string",     "reverse", "last",   "random"};
  const bool keep = base::is_one_of(name, kKeep);
  Value result;
  if (name == "format") {
    Args escaped;
    for (const auto& item : args.positional) escaped.positional.push_back(escape_argument(item));
    for (const auto& [key, item] : args.keywords) {
      escaped.keywords.emplace_back(key, escape_argument(item));
    }
    result = filter(render, unmarked(value), escaped);
  } else {
    result = filter(render, unmarked(value), args);
  }
  if (keep && result.is_text()) return make_markup(result.as_text());
  return result;
}

FilterFn find_filter(std::string_view name) {
  for (const auto& [known, filter] : kFilters) {
    if (known == name) return filter;
  }
  return nullptr;
}

}  // namespace jinja
