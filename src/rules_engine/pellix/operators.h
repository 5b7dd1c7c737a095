#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/deadline.h"
#include "base/value.h"

// Pellix decides rule conditions: whether a record change, given as the record before and after
// it, satisfies the filters that a rule was written with.
namespace rules_engine::pellix {

// How one comparison joins the comparisons before it.
enum class Join : std::uint8_t { all, any, other };

// The comparison operators of a filter, by the names that rules are written with.
enum class Operator : std::uint8_t {
  eq,
  neq,
  gt,
  gte,
  lt,
  lte,
  in,
  nin,
  in_all,
  nin_all,
  like,
  notlike,
  isnull,
  changed,
  added,
};

// Empty for a name that is no operator: such a comparison is false.
std::optional<Operator> operator_named(std::string_view name);

// What the comparisons of one condition share while it is tested against the records of an event
// post: its like patterns, each compiled once, and the time that the whole test may take.
class Session {
 public:
  // A step budget for one pattern match, so that no single comparison runs long.
  static constexpr std::uint32_t kMatchLimit = 1'000'000;

  explicit Session(base::Deadline deadline = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Throws SoftTimeLimitExceeded once the session's deadline has passed.
  void check_time() const { deadline_.check(); }

  // "%" is any run of characters within a line and "_" one character; the rest is a regular
  // expression. Whether a line of `text` matches the whole pattern, in any letter case. Throws
  // ValueError for a pattern that is no regular expression, or one whose match takes more than
  // kMatchLimit steps.
  bool like(const std::string& pattern, const std::string& text);

 private:
  struct Pattern;
  const Pattern& compiled(const std::string& pattern);

  base::Deadline deadline_;
  std::map<std::string, std::unique_ptr<Pattern>, std::less<>> patterns_;
};

// Renders the rule value of a date-time field as a template before it is read as a time. The
// dispatcher hands in the service's expansion; without one the value is read as written.
using Expander = std::function<base::Value(const base::Value&)>;

// Joins a comparison's own outcome with the running result of those before it. Gives one of the
// two operands unchanged, or false for a join that is neither AND nor OR.
base::Value evaluate_operator(Join join, const base::Value& outcome, const base::Value& running);

// Decides one comparison of a condition and folds it into the running result.
//
// The rule value and the record's current and previous values are brought to one form first:
// a related record ({"@id": iri, ...}) becomes its IRI, in a list item by item; a date-time rule
// value becomes epoch seconds (not for isnull, changed, like and notlike); the rule value of
// "recordTags" becomes the list of the tag names after their last "/". A single value where a
// list is expected is a list of one, and an empty record value is the empty list there.
//
// A value of the wrong kind for its operator (an ordering of texts, a pattern against a number)
// makes the comparison false; the running result is combined with it as usual. Throws
// base::Error only for a rule that is itself broken: a date-time value that is no time, a
// pattern that is no regular expression.
class OperationResolver {
 public:
  // `operation` is the operator's name as a filter gives it.
  OperationResolver(std::string_view operation, Join join, base::Value evaluation);

  void set_field_expr_val(const base::Value& value, std::string_view field_type,
                          std::string_view field_name, const Expander& expand = {});
  void set_curr_data_val(const base::Value& value);
  void set_prev_data_val(const base::Value& value);

  // The patterns and the time of the condition that this comparison belongs to; without it, a
  // pattern is compiled for this comparison alone.
  void set_session(Session& session) { session_ = &session; }

  // The running result after this comparison; null for an operation that compares nothing.
  base::Value operation();

  const base::Value& evaluation() const { return evaluation_; }
  const base::Value& field_expr_val() const { return field_expr_val_; }
  const base::Value& curr_data_val() const { return curr_data_val_; }
  const base::Value& prev_data_val() const { return prev_data_val_; }

  // Lists of this many items on both sides count as changed without comparing them.
  static constexpr std::size_t kMaxRelationCount = 100;

 private:
  bool outcome(Operator op);
  bool changed();
  base::Value combine(const base::Value& outcome);

  Join join_;
  base::Value evaluation_;
  std::string operation_name_;
  std::optional<Operator> operator_;
  base::Value field_expr_val_;
  base::Value curr_data_val_;
  base::Value prev_data_val_;
  Session* session_ = nullptr;
};

}  // namespace rules_engine::pellix
