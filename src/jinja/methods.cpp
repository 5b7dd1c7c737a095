// The methods of texts, lists and maps that templates call: "a,b".split(","), list.append(x).
// The mutating ones change the shared value in place.

#include <algorithm>

#include "base/text.h"
#include "jinja/text_ops.h"
#include "jinja/tree.h"

namespace jinja {
namespace {

using Method = Value (*)(Render&, const Value&, Args&);

// What dict.keys(), values() and items() give: a sequence that prints as Python's views do.
class View final : public Entity {
 public:
  View(std::string_view name, List items) : name_(name), items_(std::move(items)) {}
  std::string_view type_name() const override { return name_; }
  std::string repr() const override {
    return std::string(name_) + "(" + Value(items_).repr() + ")";
  }
  bool truthy() const override { return !items_.empty(); }
  const List* sequence() const override { return &items_; }
  Value plain() const override { return Value(items_).deep_copy(); }

 private:
  std::string_view name_;
  List items_;
};

std::string text_argument(const Value& value, std::string_view /*method*/) {
  require_defined(value);
  if (!value.is_text()) {
    throw error("TypeError", "must be str, not {}", type_name(value));
  }
  return value.as_text();
}

std::int64_t optional_int(const Params& params, std::size_t index, std::int64_t fallback) {
  if (!params.has(index) || params.get(index).is_null()) return fallback;
  return int_argument(params.get(index), "argument");
}

// Byte offsets of a [start, end) range given in code points, as Python slices them.
std::pair<std::size_t, std::size_t> text_range(std::string_view text, const Params& params,
                                               std::size_t first) {
  const auto size = static_cast<std::int64_t>(text_length(text));
  auto clamp = [&](std::int64_t at) {
    if (at < 0) at += size;
    return std::clamp<std::int64_t>(at, 0, size);
  };
  const std::int64_t start = clamp(optional_int(params, first, 0));
  const std::int64_t end = clamp(optional_int(params, first + 1, size));
  const std::size_t from = base::first_code_points(text, static_cast<std::size_t>(start)).size();
  const std::size_t to =
      base::first_code_points(text, static_cast<std::size_t>(std::max(start, end))).size();
  return {from, to};
}

std::int64_t code_index(std::string_view text, std::size_t byte) {
  return static_cast<std::int64_t>(text_length(text.substr(0, byte)));
}

// ---- Texts ----

Value str_upper(Render&, const Value& self, Args& args) {
  no_arguments("upper", args);
  return base::to_upper(self.as_text());
}
Value str_lower(Render&, const Value& self, Args& args) {
  no_arguments("lower", args);
  return base::to_lower(self.as_text());
}
Value str_casefold(Render&, const Value& self, Args& args) {
  no_arguments("casefold", args);
  return base::fold_case(self.as_text());
}
Value str_capitalize(Render&, const Value& self, Args& args) {
  no_arguments("capitalize", args);
  return capitalize(self.as_text());
}
Value str_title(Render&, const Value& self, Args& args) {
  no_arguments("title", args);
  return title_words(self.as_text());
}
Value str_swapcase(Render&, const Value& self, Args& args) {
  no_arguments("swapcase", args);
  return swap_case(self.as_text());
}

Value strip(const Value& self, Args& args, std::string_view name, bool left, bool right) {
  Params params(name, args, {"chars"});
  if (params.has(0) && !params.get(0).is_null()) {
    return strip_chars(self.as_text(), text_argument(params.get(0), name), left, right);
  }
  return strip_space(self.as_text(), left, right);
}
Value str_strip(Render&, const Value& self, Args& args) {
  return strip(self, args, "strip", true, true);
}
Value str_lstrip(Render&, const Value& self, Args& args) {
  return strip(self, args, "lstrip", true, false);
}
Value str_rstrip(Render&, const Value& self, Args& args) {
  return strip(self, args, "rstrip", false, true);
}

Value split(const Value& self, Args& args, std::string_view name, bool from_right) {
  Params params(name, args, {"sep", "maxsplit"});
  const std::int64_t splits = optional_int(params, 1, -1);
  if (!params.has(0) || params.get(0).is_null())
    return Value(split_blanks(self.as_text(), splits, from_right));
  return Value(split_on(self.as_text(), text_argument(params.get(0), name), splits, from_right));
}
Value str_split(Render&, const Value& self, Args& args) {
  return split(self, args, "split", false);
}
Value str_rsplit(Render&, const Value& self, Args& args) {
  return split(self, args, "rsplit", true);
}

Value str_splitlines(Render&, const Value& self, Args& args) {
  Params params("splitlines", args, {"keepends"});
  return Value(split_lines(self.as_text(), params.has(0) && truthy(params.get(0))));
}

Value affix(const Value& self, Args& args, std::string_view name, bool start) {
  Params params(name, args, {"prefix", "start", "end"}, 1);
  const std::string& text = self.as_text();
  const auto [from, to] = text_range(text, params, 1);
  const std::string_view part = std::string_view(text).substr(from, to - from);
  auto check = [&](const Value& candidate) {
    const std::string wanted = text_argument(candidate, name);
    return start ? part.starts_with(wanted) : part.ends_with(wanted);
  };
  const Value& wanted = params.get(0);
  if (const List* options = sequence_of(wanted); options != nullptr && !wanted.is_list()) {
    return std::any_of(options->begin(), options->end(), check);
  }
  if (!wanted.is_text()) {
    throw error("TypeError", "{} first arg must be str or a tuple of str, not {}", name,
                type_name(wanted));
  }
  return check(wanted);
}
Value str_startswith(Render&, const Value& self, Args& args) {
  return affix(self, args, "startswith", true);
}
Value str_endswith(Render&, const Value& self, Args& args) {
  return affix(self, args, "endswith", false);
}

Value str_replace(Render& render, const Value& self, Args& args) {
  Params params("replace", args, {"old", "new", "count"}, 2);
  std::string result = replace_text(self.as_text(), text_argument(params.get(0), "replace"),
                                    text_argument(params.get(1), "replace"),
                                    optional_int(params, 2, -1), render.limits.max_output);
  render.check_size(result.size());
  return result;
}

std::int64_t find(const Value& self, Args& args, std::string_view name, bool from_right) {
  Params params(name, args, {"sub", "start", "end"}, 1);
  const std::string& text = self.as_text();
  const std::string wanted = text_argument(params.get(0), name);
  const auto [from, to] = text_range(text, params, 1);
  const std::string_view part = std::string_view(text).substr(from, to - from);
  const std::size_t found = from_right ? part.rfind(wanted) : part.find(wanted);
  if (found == std::string_view::npos) return -1;
  return code_index(text, from + found);
}
Value str_find(Render&, const Value& self, Args& args) { return find(self, args, "find", false); }
Value str_rfind(Render&, const Value& self, Args& args) { return find(self, args, "rfind", true); }
Value str_index(Render&, const Value& self, Args& args) {
  const std::int64_t at = find(self, args, "index", false);
  if (at < 0) throw error("ValueError", "substring not found");
  return at;
}
Value str_rindex(Render&, const Value& self, Args& args) {
  const std::int64_t at = find(self, args, "rindex", true);
  if (at < 0) throw error("ValueError", "substring not found");
  return at;
}

Value str_count(Render&, const Value& self, Args& args) {
  Params params("count", args, {"sub", "start", "end"}, 1);
  const std::string& text = self.as_text();
  const std::string wanted = text_argument(params.get(0), "count");
  const auto [from, to] = text_range(text, params, 1);
  const std::string_view part = std::string_view(text).substr(from, to - from);
  if (wanted.empty()) return static_cast<std::int64_t>(text_length(part)) + 1;
  std::int64_t count = 0;
  for (std::size_t at = part.find(wanted); at != std::string_view::npos;
       at = part.find(wanted, at + wanted.size())) {
    ++count;
  }
  return count;
}

Value str_join(Render& render, const Value& self, Args& args) {
  Params params("join", args, {"iterable"}, 1);
  std::string joined;
  bool first = true;
  for (const auto& item : iterate(params.get(0))) {
    if (!item.is_text()) {
      throw error("TypeError", "sequence item: expected str instance, {} found", type_name(item));
    }
    if (!first) joined += self.as_text();
    first = false;
    joined += item.as_text();
    render.check_size(joined.size());
  }
  return joined;
}

Value str_format(Render& render, const Value& self, Args& args) {
  return brace_format(render, self.as_text(), args);
}

Value justify(Render& render, const Value& self, Args& args, std::string_view name, Align align) {
  Params params(name, args, {"width", "fillchar"}, 1);
  const std::int64_t width = int_argument(params.get(0), "width");
  render.charge(static_cast<std::size_t>(std::max<std::int64_t>(width, 0)));
  char32_t fill = ' ';
  if (params.has(1)) {
    const std::string text = text_argument(params.get(1), name);
    if (text_length(text) != 1) {
      throw error("TypeError", "The fill character must be exactly one character long");
    }
    std::size_t at = 0;
    fill = base::next_code_point(text, at);
  }
  return pad(self.as_text(), width, fill, align);
}
Value str_center(Render& render, const Value& self, Args& args) {
  return justify(render, self, args, "center", Align::center);
}
Value str_ljust(Render& render, const Value& self, Args& args) {
  return justify(render, self, args, "ljust", Align::left);
}
Value str_rjust(Render& render, const Value& self, Args& args) {
  return justify(render, self, args, "rjust", Align::right);
}

Value str_zfill(Render& render, const Value& self, Args& args) {
  Params params("zfill", args, {"width"}, 1);
  const std::int64_t width = int_argument(params.get(0), "width");
  render.charge(static_cast<std::size_t>(std::max<std::int64_t>(width, 0)));
  std::string text = self.as_text();
  const auto size = static_cast<std::int64_t>(text_length(text));
  if (width <= size) return text;
  std::string sign;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    sign = text.substr(0, 1);
    text.erase(0, 1);
  }
  return sign + std::string(static_cast<std::size_t>(width - size), '0') + text;
}

Value partition(const Value& self, Args& args, std::string_view name, bool from_right) {
  Params params(name, args, {"sep"}, 1);
  const std::string& text = self.as_text();
  const std::string separator = text_argument(params.get(0), name);
  if (separator.empty()) throw error("ValueError", "empty separator");
  const std::size_t at = from_right ? text.rfind(separator) : text.find(separator);
  if (at == std::string::npos) {
    return from_right ? make_tuple({"", "", text}) : make_tuple({text, "", ""});
  }
  return make_tuple({text.substr(0, at), separator, text.substr(at + separator.size())});
}
Value str_partition(Render&, const Value& self, Args& args) {
  return partition(self, args, "partition", false);
}
Value str_rpartition(Render&, const Value& self, Args& args) {
  return partition(self, args, "rpartition", true);
}

Value str_removeprefix(Render&, const Value& self, Args& args) {
  Params params("removeprefix", args, {"prefix"}, 1);
  const std::string prefix = text_argument(params.get(0), "removeprefix");
  const std::string& text = self.as_text();
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}
Value str_removesuffix(Render&, const Value& self, Args& args) {
  Params params("removesuffix", args, {"suffix"}, 1);
  const std::string suffix = text_argument(params.get(0), "removesuffix");
  const std::string& text = self.as_text();
  return !suffix.empty() && text.ends_with(suffix) ? text.substr(0, text.size() - suffix.size())
                                                   : text;
}

Value str_expandtabs(Render& render, const Value& self, Args& args) {
  Params params("expandtabs", args, {"tabsize"});
  const std::int64_t size = optional_int(params, 0, 8);
  std::string result;
  std::int64_t column = 0;
  for (char32_t code : code_points(self.as_text())) {
    if (code == '\t') {
      const std::int64_t spaces = size > 0 ? size - column % size : 0;
      render.check_size(result.size() + static_cast<std::size_t>(spaces));
      result.append(static_cast<std::size_t>(spaces), ' ');
      column += spaces;
    } else {
      base::append_utf8(result, code);
      column = code == '\n' || code == '\r' ? 0 : column + 1;
    }
  }
  return result;
}

// The is...() predicates: true when the text is not empty and every character passes.
template <bool (*Check)(char32_t)>
Value all_characters(Render&, const Value& self, Args& args) {
  no_arguments("is", args);
  const auto codes = code_points(self.as_text());
  return !codes.empty() && std::all_of(codes.begin(), codes.end(), Check);
}

bool alnum_code(char32_t code) { return is_alpha_code(code) || is_numeric_code(code); }
bool ascii_code(char32_t code) { return code < 128; }

Value str_isascii(Render&, const Value& self, Args& args) {
  no_arguments("isascii", args);
  const auto codes = code_points(self.as_text());
  return std::all_of(codes.begin(), codes.end(), ascii_code);
}

// Some character is cased and none is of the other case or a title case letter.
Value cased(const Value& self, bool want_lower) {
  bool any = false;
  for (char32_t code : code_points(self.as_text())) {
    if (is_title_code(code) || (want_lower ? is_upper_code(code) : is_lower_code(code)))
      return false;
    if (want_lower ? is_lower_code(code) : is_upper_code(code)) any = true;
  }
  return any;
}
Value str_islower(Render&, const Value& self, Args& args) {
  no_arguments("islower", args);
  return cased(self, true);
}
Value str_isupper(Render&, const Value& self, Args& args) {
  no_arguments("isupper", args);
  return cased(self, false);
}
Value str_istitle(Render&, const Value& self, Args& args) {
  no_arguments("istitle", args);
  return is_title_text(self.as_text());
}
Value str_isprintable(Render&, const Value& self, Args& args) {
  no_arguments("isprintable", args);
  const auto codes = code_points(self.as_text());
  return std::all_of(codes.begin(), codes.end(), base::is_printable);
}
Value str_isidentifier(Render&, const Value& self, Args& args) {
  no_arguments("isidentifier", args);
  return is_identifier(self.as_text());
}

// ---- Lists ----

List& mutable_list(const Value& self) { return const_cast<Value&>(self).as_list(); }

Value list_append(Render& render, const Value& self, Args& args) {
  Params params("append", args, {"object"}, 1);
  List& items = mutable_list(self);
  render.check_size(items.size());
  render.charge(sizeof(Value));
  refuse_cycle(&items, params.get(0));
  items.push_back(params.get(0));
  return {};
}
Value list_extend(Render& render, const Value& self, Args& args) {
  Params params("extend", args, {"iterable"}, 1);
  List more = iterate(params.get(0));
  List& items = mutable_list(self);
  render.check_size(items.size() + more.size());
  render.charge(more.size() * sizeof(Value));
  for (const auto& item : more) refuse_cycle(&items, item);
  items.insert(items.end(), more.begin(), more.end());
  return {};
}
Value list_insert(Render&, const Value& self, Args& args) {
  Params params("insert", args, {"index", "object"}, 2);
  List& items = mutable_list(self);
  const auto size = static_cast<std::int64_t>(items.size());
  std::int64_t at = int_argument(params.get(0), "index");
  if (at < 0) at += size;
  at = std::clamp<std::int64_t>(at, 0, size);
  refuse_cycle(&items, params.get(1));
  items.insert(items.begin() + at, params.get(1));
  return {};
}
Value list_pop(Render&, const Value& self, Args& args) {
  Params params("pop", args, {"index"});
  List& items = mutable_list(self);
  if (items.empty()) throw error("IndexError", "pop from empty list");
  const auto size = static_cast<std::int64_t>(items.size());
  std::int64_t at = optional_int(params, 0, -1);
  if (at < 0) at += size;
  if (at < 0 || at >= size) throw error("IndexError", "pop index out of range");
  Value taken = items[static_cast<std::size_t>(at)];
  items.erase(items.begin() + at);
  return taken;
}
Value list_remove(Render&, const Value& self, Args& args) {
  Params params("remove", args, {"value"}, 1);
  List& items = mutable_list(self);
  const auto found = std::find_if(items.begin(), items.end(),
                                  [&](const Value& item) { return equal(item, params.get(0)); });
  if (found == items.end()) throw error("ValueError", "list.remove(x): x not in list");
  items.erase(found);
  return {};
}
Value list_index(Render&, const Value& self, Args& args) {
  Params params("index", args, {"value", "start", "stop"}, 1);
  const List& items = *sequence_of(self);
  const auto size = static_cast<std::int64_t>(items.size());
  auto clamp = [&](std::int64_t at) {
    if (at < 0) at += size;
    return std::clamp<std::int64_t>(at, 0, size);
  };
  const std::int64_t stop = clamp(optional_int(params, 2, size));
  for (std::int64_t i = clamp(optional_int(params, 1, 0)); i < stop; ++i) {
    if (equal(items[static_cast<std::size_t>(i)], params.get(0))) return i;
  }
  if (!self.is_list()) throw error("ValueError", "tuple.index(x): x not in tuple");
  throw error("ValueError", "{} is not in list", to_repr(params.get(0)));
}
Value list_count(Render&, const Value& self, Args& args) {
  Params params("count", args, {"value"}, 1);
  const List& items = *sequence_of(self);
  return static_cast<std::int64_t>(std::count_if(
      items.begin(), items.end(), [&](const Value& item) { return equal(item, params.get(0)); }));
}
Value list_sort(Render& render, const Value& self, Args& args) {
  Params params("sort", args, {"key", "reverse"});
  if (params.has(0) && !params.get(0).is_null()) {
    throw error("TypeError", "sort() with a key function is not supported in templates");
  }
  Args filter_args;
  if (params.has(1)) filter_args.keywords.emplace_back("reverse", params.get(1));
  filter_args.keywords.emplace_back("case_sensitive", true);
  Value sorted = find_filter("sort")(render, self, filter_args);
  mutable_list(self) = sorted.as_list();
  return {};
}
Value list_reverse(Render&, const Value& self, Args& args) {
  no_arguments("reverse", args);
  List& items = mutable_list(self);
  std::reverse(items.begin(), items.end());
  return {};
}
Value list_copy(Render&, const Value& self, Args& args) {
  no_arguments("copy", args);
  return List(self.as_list());
}
Value list_clear(Render&, const Value& self, Args& args) {
  no_arguments("clear", args);
  mutable_list(self).clear();
  return {};
}

// ---- Maps ----

Map& mutable_map(const Value& self) { return const_cast<Value&>(self).as_map(); }

Value dict_get(Render&, const Value& self, Args& args) {
  Params params("get", args, {"key", "default"}, 1);
  if (const Value* found = self.as_map().find(key_of(params.get(0)))) return *found;
  return params.get(1);
}
Value dict_keys(Render&, const Value& self, Args& args) {
  no_arguments("keys", args);
  List keys;
  for (const auto& entry : self.as_map()) keys.push_back(key_value(entry.key));
  return Value(std::make_shared<View>("dict_keys", std::move(keys)));
}
Value dict_values(Render&, const Value& self, Args& args) {
  no_arguments("values", args);
  List values;
  for (const auto& entry : self.as_map()) values.push_back(entry.value);
  return Value(std::make_shared<View>("dict_values", std::move(values)));
}
Value dict_items(Render&, const Value& self, Args& args) {
  no_arguments("items", args);
  List pairs;
  for (const auto& entry : self.as_map())
    pairs.push_back(make_tuple({key_value(entry.key), entry.value}));
  return Value(std::make_shared<View>("dict_items", std::move(pairs)));
}
Value dict_update(Render& render, const Value& self, Args& args) {
  Map& entries = mutable_map(self);
  for (const auto& value : args.positional) {
    if (!value.is_map()) refuse_cycle(&entries, value);
    for (const auto& entry : value.entries()) refuse_cycle(&entries, entry.value);
  }
  for (const auto& [key, value] : args.keywords) refuse_cycle(&entries, value);
  if (args.positional.size() > 1) throw error("TypeError", "update expected at most 1 argument");
  if (!args.positional.empty()) {
    const Value& other = args.positional.front();
    if (other.is_map()) {
      const Map copy = other.as_map();
      entries.update(copy);
    } else {
      for (const auto& pair : iterate(other)) {
        const List parts = iterate(pair);
        if (parts.size() != 2) {
          throw error("ValueError",
                      "dictionary update sequence element has length {}; 2 is required",
                      parts.size());
        }
        entries.set(key_of(parts[0]), parts[1]);
      }
    }
  }
  for (const auto& [key, value] : args.keywords) entries.set(key, value);
  render.check_size(entries.size());
  return {};
}
Value dict_pop(Render&, const Value& self, Args& args) {
  Params params("pop", args, {"key", "default"}, 1);
  if (auto taken = mutable_map(self).erase(key_of(params.get(0)))) return *taken;
  if (params.has(1)) return params.get(1);
  throw error("KeyError", "{}", to_repr(params.get(0)));
}
Value dict_popitem(Render&, const Value& self, Args& args) {
  no_arguments("popitem", args);
  Map& entries = mutable_map(self);
  if (entries.empty()) throw error("KeyError", "'popitem(): dictionary is empty'");
  const auto last = std::prev(entries.end());
  Value pair = make_tuple({key_value(last->key), last->value});
  const std::string key = last->key;
  entries.erase(key);
  return pair;
}
Value dict_setdefault(Render&, const Value& self, Args& args) {
  Params params("setdefault", args, {"key", "default"}, 1);
  refuse_cycle(&self.as_map(), params.get(1));
  return mutable_map(self).set_default(key_of(params.get(0)), params.get(1));
}
Value dict_copy(Render&, const Value& self, Args& args) {
  no_arguments("copy", args);
  return Map(self.as_map());
}
Value dict_clear(Render&, const Value& self, Args& args) {
  no_arguments("clear", args);
  mutable_map(self).clear();
  return {};
}

constexpr std::pair<std::string_view, Method> kTextMethods[] = {
    {"capitalize", str_capitalize},
    {"casefold", str_casefold},
    {"center", str_center},
    {"count", str_count},
    {"endswith", str_endswith},
    {"expandtabs", str_expandtabs},
    {"find", str_find},
    {"format", str_format},
    {"index", str_index},
    {"isalnum", all_characters<alnum_code>},
    {"isalpha", all_characters<is_alpha_code>},
    {"isascii", str_isascii},
    {"isdecimal", all_characters<is_decimal_code>},
    {"isdigit", all_characters<is_digit_code>},
    {"isidentifier", str_isidentifier},
    {"islower", str_islower},
    {"isnumeric", all_characters<is_numeric_code>},
    {"isprintable", str_isprintable},
    {"isspace", all_characters<is_space_code>},
    {"istitle", str_istitle},
    {"isupper", str_isupper},
    {"join", str_join},
    {"ljust", str_ljust},
    {"lower", str_lower},
    {"lstrip", str_lstrip},
    {"partition", str_partition},
    {"removeprefix", str_removeprefix},
    {"removesuffix", str_removesuffix},
    {"replace", str_replace},
    {"rfind", str_rfind},
    {"rindex", str_rindex},
    {"rjust", str_rjust},
    {"rpartition", str_rpartition},
    {"rsplit", str_rsplit},
    {"rstrip", str_rstrip},
    {"split", str_split},
    {"splitlines", str_splitlines},
    {"startswith", str_startswith},
    {"strip", str_strip},
    {"swapcase", str_swapcase},
    {"title", str_title},
    {"upper", str_upper},
    {"zfill", str_zfill},
};

constexpr std::pair<std::string_view, Method> kListMethods[] = {
    {"append", list_append},   {"clear", list_clear},   {"copy", list_copy},
    {"count", list_count},     {"extend", list_extend}, {"index", list_index},
    {"insert", list_insert},   {"pop", list_pop},       {"remove", list_remove},
    {"reverse", list_reverse}, {"sort", list_sort},
};

constexpr std::pair<std::string_view, Method> kTupleMethods[] = {
    {"count", list_count},
    {"index", list_index},
};

constexpr std::pair<std::string_view, Method> kMapMethods[] = {
    {"clear", dict_clear},     {"copy", dict_copy},
    {"get", dict_get},         {"items", dict_items},
    {"keys", dict_keys},       {"pop", dict_pop},
    {"popitem", dict_popitem}, {"setdefault", dict_setdefault},
    {"update", dict_update},   {"values", dict_values},
};

template <std::size_t N>
Method lookup(const std::pair<std::string_view, Method> (&table)[N], std::string_view name) {
  for (const auto& [known, method] : table) {
    if (known == name) return method;
  }
  return nullptr;
}

Method method_of(const Value& self, std::string_view name) {
  switch (self.kind()) {
    case Value::Kind::text: return lookup(kTextMethods, name);
    case Value::Kind::list: return lookup(kListMethods, name);
    case Value::Kind::map: return lookup(kMapMethods, name);
    case Value::Kind::object: {
      // Any tuple, groupby's groups among them, whatever else it answers to.
      const auto& object = self.as_object();
      const bool tuple = dynamic_cast<const Tuple*>(&object) != nullptr ||
                         (object.type_name() == "tuple" && sequence_of(self) != nullptr);
      return tuple ? lookup(kTupleMethods, name) : nullptr;
    }
    default: return nullptr;
  }
}

}  // namespace

bool has_method(const Value& self, std::string_view name) {
  if (is_markup(self)) {
    return name == "striptags" || method_of(unmarked(self), name) != nullptr;
  }
  return method_of(self, name) != nullptr;
}

namespace {

// A text result of a Markup method is Markup, and so are the texts of a list or tuple result.
Value mark(const Value& result) {
  if (result.is_text()) return make_markup(result.as_text());
  if (const List* items = sequence_of(result)) {
    List marked;
    marked.reserve(items->size());
    for (const auto& item : *items)
      marked.push_back(item.is_text() ? make_markup(item.as_text()) : item);
    return result.is_list() ? Value(std::move(marked)) : make_tuple(std::move(marked));
  }
  return result;
}

}  // namespace

std::optional<Value> call_method(Render& render, const Value& self, std::string_view name,
                                 Args& args) {
  if (const Markup* markup = as_markup(self)) {
    if (name == "striptags") {
      no_arguments(name, args);
      return Value(strip_tags(markup->content()));
    }
    const Value text = markup->content();
    const Method method = method_of(text, name);
    if (method == nullptr) return std::nullopt;
    // What only reads the text takes its arguments as they are.
    if (name.starts_with("is") || name == "startswith" || name == "endswith" || name == "count" ||
        name == "find" || name == "rfind" || name == "index" || name == "rindex") {
      return method(render, text, args);
    }
    // The arguments go in escaped, as they would be joined to the Markup.
    const auto html = [](const Value& value) {
      const Value escaped = escape_argument(value);
      return is_markup(escaped) ? Value(to_text(escaped)) : escaped;
    };
    Args escaped;
    for (const auto& value : args.positional) {
      if (const List* items = sequence_of(value); items != nullptr && name == "join") {
        List parts;
        for (const auto& item : *items) parts.emplace_back(to_text(escape_value(item)));
        escaped.positional.emplace_back(std::move(parts));
      } else {
        escaped.positional.push_back(html(value));
      }
    }
    for (const auto& [key, value] : args.keywords) escaped.keywords.emplace_back(key, html(value));
    return mark(method(render, text, escaped));
  }
  const Method method = method_of(self, name);
  if (method == nullptr) return std::nullopt;
  return method(render, self, args);
}

}  // namespace jinja
