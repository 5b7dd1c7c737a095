#include "rules_engine/pellix/operators.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <utility>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "rules_engine/pellix/item_set.h"

namespace rules_engine::pellix {
namespace {

using base::List;
using base::Value;

constexpr std::array<std::pair<std::string_view, Operator>, 15> kOperators{{
    {"eq", Operator::eq},
    {"neq", Operator::neq},
    {"gt", Operator::gt},
    {"gte", Operator::gte},
    {"lt", Operator::lt},
    {"lte", Operator::lte},
    {"in", Operator::in},
    {"nin", Operator::nin},
    {"in_all", Operator::in_all},
    {"nin_all", Operator::nin_all},
    {"like", Operator::like},
    {"notlike", Operator::notlike},
    {"isnull", Operator::isnull},
    {"changed", Operator::changed},
    {"added", Operator::added},
}};

// A date-time rule value stays as written for these: they ask about presence, change or text.
constexpr std::array kKeepsDateTime{Operator::isnull, Operator::changed, Operator::like,
                                    Operator::notlike};

// The names that join comparisons; as an operation they compare nothing.
bool is_join_name(std::string_view name) { return name == "AND" || name == "OR"; }

// A related record stands for its IRI.
Value related_iri(const Value& value) {
  if (value.is_map()) {
    const Value& iri = value["@id"];
    if (iri.truthy()) return iri;
  }
  return value;
}

Value normalised_record_value(const Value& value) {
  if (!value.is_list()) return related_iri(value);
  List items;
  items.reserve(value.as_list().size());
  for (const Value& item : value.as_list()) items.push_back(related_iri(item));
  return items;
}

// Where a list is expected: a list is its items, null none, anything else one item.
List as_items(const Value& value) {
  if (value.is_list()) return value.as_list();
  if (value.is_null()) return {};
  return {value};
}

// Each item of `part` is among `whole`; order and repetition do not count.
bool subset(const List& part, const ItemSet& whole) {
  return std::all_of(part.begin(), part.end(),
                     [&](const Value& item) { return whole.contains(item); });
}

bool same_set(const List& left, const List& right) {
  return subset(left, ItemSet(right)) && subset(right, ItemSet(left));
}

// Integers, with a boolean as 0 or 1.
std::optional<std::int64_t> integer_operand(const Value& value) {
  if (value.is_integer()) return value.as_integer();
  if (value.is_bool()) return value.as_bool() ? 1 : 0;
  return std::nullopt;
}

// A number as epoch seconds, or a text that is one or an ISO 8601 time; cut to whole seconds.
std::int64_t epoch_seconds_of(const Value& value) {
  Value read = value;
  if (read.is_text()) {
    if (auto number = base::try_parse_json(base::trim(read.as_text()));
        number && number->is_number()) {
      read = *number;
    }
  }
  if (read.is_integer()) return read.as_integer();
  if (read.is_float()) {
    const double seconds = std::trunc(read.as_number());
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.2e18) {
      throw base::value_error("the date-time value {} is out of range", read.repr());
    }
    return static_cast<std::int64_t>(seconds);
  }
  if (read.is_text()) {
    if (const auto time = base::parse_time(read.as_text())) {
      const auto since = time->time_since_epoch();
      return std::chrono::duration_cast<std::chrono::seconds>(since).count();
    }
  }
  throw base::value_error("the rule value {} is no date-time", value.repr());
}

// The part of each tag after its last "/".
Value tag_names(const Value& value) {
  List names;
  for (const Value& item : as_items(value)) {
    if (!item.is_text()) {
      names.push_back(item);
      continue;
    }
    const std::string& tag = item.as_text();
    const auto slash = tag.rfind('/');
    names.emplace_back(slash == std::string::npos ? tag : tag.substr(slash + 1));
  }
  return names;
}

std::string folded_text(const Value& value) { return base::to_lower(value.text()); }

struct Free {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
  void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
  void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

}  // namespace

struct Session::Pattern {
  std::unique_ptr<pcre2_code, Free> code;
  std::unique_ptr<pcre2_match_data, Free> match;
  std::unique_ptr<pcre2_match_context, Free> context;
};

Session::Session(base::Deadline deadline) : deadline_(deadline) {}

Session::~Session() = default;

const Session::Pattern& Session::compiled(const std::string& pattern) {
  if (const auto found = patterns_.find(pattern); found != patterns_.end()) return *found->second;
  const std::string expression =
      "^" + base::replace_all(base::replace_all(pattern, "%", ".*"), "_", ".{1}") + "$";
  const std::unique_ptr<pcre2_compile_context, Free> context(pcre2_compile_context_create(nullptr));
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  auto compiled = std::make_unique<Pattern>();
  compiled->code.reset(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                    PCRE2_MULTILINE | PCRE2_CASELESS | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF,
                    &error_code, &error_offset, context.get()));
  if (!compiled->code) {
    std::array<PCRE2_UCHAR, 256> message{};
    pcre2_get_error_message(error_code, message.data(), message.size());
    throw base::value_error("the pattern {} is no regular expression: {}",
                            base::Value(pattern).repr(),
                            reinterpret_cast<const char*>(message.data()));
  }
  compiled->match.reset(pcre2_match_data_create_from_pattern(compiled->code.get(), nullptr));
  compiled->context.reset(pcre2_match_context_create(nullptr));
  pcre2_set_match_limit(compiled->context.get(), kMatchLimit);
  return *patterns_.emplace(pattern, std::move(compiled)).first->second;
}

bool Session::like(const std::string& pattern, const std::string& text) {
  check_time();
  const Pattern& compiled = this->compiled(pattern);
  const int found = pcre2_match(compiled.code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()),
                                text.size(), 0, 0, compiled.match.get(), compiled.context.get());
  if (found == PCRE2_ERROR_NOMATCH) return false;
  if (found < 0) {
    throw base::value_error("the pattern {} is too costly to match: more than {} steps",
                            base::Value(pattern).repr(), kMatchLimit);
  }
  return true;
}

std::optional<Operator> operator_named(std::string_view name) {
  for (const auto& [known, op] : kOperators) {
    if (known == name) return op;
  }
  return std::nullopt;
}

Value evaluate_operator(Join join, const Value& outcome, const Value& running) {
  switch (join) {
    case Join::any: return outcome.truthy() ? outcome : running;
    case Join::all: return outcome.truthy() ? running : outcome;
    case Join::other: break;
  }
  return false;
}

OperationResolver::OperationResolver(std::string_view operation, Join join, Value evaluation)
    : join_(join),
      evaluation_(std::move(evaluation)),
      operation_name_(operation),
      operator_(operator_named(operation)) {}

void OperationResolver::set_field_expr_val(const Value& value, std::string_view field_type,
                                           std::string_view field_name, const Expander& expand) {
  Value normalised = value;
  const bool keeps_time = operator_ && std::find(kKeepsDateTime.begin(), kKeepsDateTime.end(),
                                                 *operator_) != kKeepsDateTime.end();
  if (field_type == "datetime" && !keeps_time) {
    const Value expanded = expand ? expand(normalised) : normalised;
    normalised = epoch_seconds_of(expanded);
  }
  if (field_name == "recordTags") normalised = tag_names(normalised);
  field_expr_val_ = std::move(normalised);
}

void OperationResolver::set_curr_data_val(const Value& value) {
  curr_data_val_ = normalised_record_value(value);
}

void OperationResolver::set_prev_data_val(const Value& value) {
  prev_data_val_ = normalised_record_value(value);
}

Value OperationResolver::operation() {
  if (is_join_name(operation_name_)) return nullptr;
  if (!operator_) return combine(false);
  if (*operator_ == Operator::in) {
    if (!curr_data_val_.truthy()) curr_data_val_ = List{};
    curr_data_val_ = as_items(curr_data_val_);
    const ItemSet present(curr_data_val_.as_list());
    const List wanted = as_items(field_expr_val_);
    List common;
    for (const Value& item : wanted) {
      if (present.contains(item)) common.push_back(item);
    }
    // Each common item once, as its first mention gives it.
    const ItemSet seen(common);
    List distinct;
    for (std::size_t at = 0; at < common.size(); ++at) {
      if (seen.find(common[at]) == at) distinct.push_back(common[at]);
    }
    return combine(distinct);
  }
  return combine(outcome(*operator_));
}

Value OperationResolver::combine(const Value& outcome) {
  evaluation_ = evaluate_operator(join_, outcome, evaluation_);
  return evaluation_;
}

bool OperationResolver::outcome(Operator op) {
  const auto ordering = [&](auto compare) {
    const auto left = integer_operand(curr_data_val_);
    const auto right = integer_operand(field_expr_val_);
    return left && right && compare(*left, *right);
  };
  const auto matches = [&] {
    if (!field_expr_val_.is_text() || !curr_data_val_.is_text()) return false;
    if (session_ != nullptr)
      return session_->like(field_expr_val_.as_text(), curr_data_val_.as_text());
    Session alone;
    return alone.like(field_expr_val_.as_text(), curr_data_val_.as_text());
  };
  const auto membership = [&] {
    if (!curr_data_val_.truthy()) curr_data_val_ = List{};
    curr_data_val_ = as_items(curr_data_val_);
    return std::pair{as_items(field_expr_val_), curr_data_val_.as_list()};
  };
  switch (op) {
    case Operator::eq: return folded_text(curr_data_val_) == folded_text(field_expr_val_);
    case Operator::neq: return folded_text(curr_data_val_) != folded_text(field_expr_val_);
    case Operator::gt: return ordering(std::greater<>{});
    case Operator::gte: return ordering(std::greater_equal<>{});
    case Operator::lt: return ordering(std::less<>{});
    case Operator::lte: return ordering(std::less_equal<>{});
    case Operator::like: return matches();
    case Operator::notlike: return !matches();
    case Operator::in: {
      const auto [wanted, present] = membership();
      const ItemSet items(present);
      return std::any_of(wanted.begin(), wanted.end(),
                         [&](const Value& item) { return items.contains(item); });
    }
    case Operator::nin: {
      const auto [wanted, present] = membership();
      const ItemSet items(present);
      return std::none_of(wanted.begin(), wanted.end(),
                          [&](const Value& item) { return items.contains(item); });
    }
    case Operator::in_all: {
      const auto [wanted, present] = membership();
      return subset(wanted, ItemSet(present));
    }
    case Operator::nin_all: {
      const auto [wanted, present] = membership();
      return !subset(wanted, ItemSet(present));
    }
    case Operator::isnull: {
      if (field_expr_val_.is_bool()) field_expr_val_ = field_expr_val_.as_bool() ? "true" : "false";
      const Value state = curr_data_val_.is_null() ? "true" : "false";
      return state == field_expr_val_;
    }
    case Operator::changed: return changed();
    case Operator::added: {
      if (!curr_data_val_.is_list()) return false;
      const List previous = prev_data_val_.truthy() ? as_items(prev_data_val_) : List{};
      const ItemSet now(curr_data_val_.as_list());
      const ItemSet before(previous);
      bool now_present = false;
      bool was_present = false;
      for (const Value& wanted : as_items(field_expr_val_)) {
        now_present = now_present || now.contains(wanted);
        was_present = was_present || before.contains(wanted);
      }
      return now_present && !was_present;
    }
  }
  return false;
}

bool OperationResolver::changed() {
  if (curr_data_val_.is_list() || prev_data_val_.is_list()) {
    if (!prev_data_val_.truthy()) prev_data_val_ = List{};
    const List current = curr_data_val_.truthy() ? as_items(curr_data_val_) : List{};
    const List previous = as_items(prev_data_val_);
    if (current.size() >= kMaxRelationCount && previous.size() >= kMaxRelationCount) return true;
    if (current.empty()) return !previous.empty();
    return !same_set(current, previous);
  }
  const auto comparable = [](const Value& value) -> Value {
    if (!value.truthy()) return nullptr;
    if (value.is_text()) return base::to_lower(value.as_text());
    return value;
  };
  return !base::loosely_equal(comparable(curr_data_val_), comparable(prev_data_val_));
}

}  // namespace rules_engine::pellix
