#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/text.h"
#include "base/value.h"
#include "workflow/builtins/arguments.h"
#include "workflow/builtins/entries.h"
#include "workflow/builtins/password_store.h"
#include "workflow/errors/catalogue.h"
#include "workflow/models/constants.h"
#include "workflow/models/family.h"
#include "workflow/services.h"

// Small steps for trying playbooks out and for tests.
namespace workflow::builtins {
namespace {

using base::Value;

StepReturn no_op(StepCall& /*call*/) { return Value(); }

// Numbers add up, texts and lists join.
Value sum(std::string_view left_name, const Value& left, std::string_view right_name,
          const Value& right) {
  const auto number = [](const Value& value) { return value.is_number(); };
  if (number(left) && number(right)) {
    std::int64_t total = 0;
    if (left.is_integer() && right.is_integer() &&
        !__builtin_add_overflow(left.as_integer(), right.as_integer(), &total)) {
      return total;
    }
    if (left.is_integer() && right.is_integer()) {
      throw base::Error("OverflowError", "The sum does not fit into 64 bits.");
    }
    return left.as_number() + right.as_number();
  }
  if (left.is_text() && right.is_text()) return left.as_text() + right.as_text();
  if (left.is_list() && right.is_list()) {
    base::List joined = left.as_list();
    joined.insert(joined.end(), right.as_list().begin(), right.as_list().end());
    return joined;
  }
  const bool left_fits = number(left) || left.is_text() || left.is_list();
  if (!left_fits) throw wrong_argument(left_name, "a number, a text or a list", left);
  throw wrong_argument(right_name,
                       std::string("of the same kind as '") + std::string(left_name) + "' (" +
                           std::string(left.type_name()) + ")",
                       right);
}

StepReturn add(StepCall& call) { return sum("a", call.required("a"), "b", call.required("b")); }

StepReturn add_one(StepCall& call) {
  const Value& given = call.required("a");
  if (!given.is_number()) throw wrong_argument("a", "a number", given);
  return sum("a", given, "1", 1);
}

StepReturn panic(StepCall& call) {
  const std::string reason = optional_text(call, "reason", "This step fails on purpose.");
  throw base::Error("Panic", reason);
}

// The argument "result", or else every argument of the step.
StepReturn set_result(StepCall& call) {
  if (const Value* result = call.kwargs.find("result")) return *result;
  base::Map given;
  for (const auto& [name, value] : call.kwargs) {
    if (!base::is_one_of(name, models::IGNORE_VARIABLE_LIST)) given.set(name, value);
  }
  return given;
}

// Keeps each name's password in the password store; the mail account's is the mail settings' alone.
// The engine stores no input of this step, and neither its result nor its errors quote a password.
StepReturn store_creds(StepCall& call) {
  const Value& given = call.argument("credentials");
  const auto invalid = [] {
    return base::Error("ValueError", base::Map{{"message", std::string(errors::qk_wf_25)}});
  };
  if (!given.is_map() || given.as_map().empty()) throw invalid();
  for (const auto& [name, password] : given.as_map()) {
    if (name.empty() || !password.is_text() || name == kMailPasswordName) throw invalid();
  }
  // Over the family's connection, which the step may use while it holds the family's mutex.
  PasswordStore store(call.context.services.settings, call.context.family.db());
  base::List names;
  for (const auto& [name, password] : given.as_map()) {
    store.put(name, password.as_text());
    names.emplace_back(name);
  }
  return base::Map{{"stored", std::move(names)}};
}

}  // namespace

void add_misc_steps(FunctionTable& table) {
  table.add({.key = "no_op",
             .name = "no_op",
             .label = "No Operation",
             .description = "Does nothing, and gives nothing.",
             .parameters = {},
             .function = no_op});
  table.add({.key = "add",
             .name = "add",
             .label = "Add",
             .description = "Gives the sum of two numbers, or two texts or two lists joined.",
             .parameters = {{"a", std::nullopt, "The first summand."},
                            {"b", std::nullopt, "The second summand."}},
             .function = add});
  table.add({.key = "add_one",
             .name = "add_one",
             .label = "Add One",
             .description = "Gives the number plus one.",
             .parameters = {{"a", std::nullopt, "A number."}},
             .function = add_one});
  table.add({.key = "panic",
             .name = "panic",
             .label = "Panic",
             .description = "Always fails: for trying out how a playbook handles failed steps.",
             .parameters = {{"reason", Value("This step fails on purpose."),
                             "The error message of the failure."}},
             .function = panic});
  table.add({.key = "set_result",
             .name = "set_result",
             .label = "Set Result",
             .description = "Gives its argument \"result\" as the step's result, or, without it, "
                            "all of the step's arguments.",
             .parameters = {{"result", Value(), "The result to give."}},
             .function = set_result});
  table.add(
      {.key = "store_creds",
       .name = "store_creds",
       .label = "Store Credentials",
       .description = "Keeps passwords in the password store, sealed, each by its name, "
                      "replacing what a name held. Gives the names stored, never a password.",
       .parameters = {{"credentials", std::nullopt, "Names and their passwords, a map of texts."}},
       .function = store_creds});
}

}  // namespace workflow::builtins
