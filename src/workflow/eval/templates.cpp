#include <utility>

#include "workflow/environment/expand.h"
#include "workflow/eval/eval.h"

namespace workflow::eval {
namespace {

// Points the run environment's "result" elsewhere for as long as it lives. The caller holds the
// family's mutex throughout, so no other branch sees the change.
class ResultOverride {
 public:
  ResultOverride(const base::Value& env, const base::Value* result) : env_(env) {
    if (result == nullptr || !env_.is_map()) return;
    base::Map& entries = env_.as_map();
    if (const base::Value* before = entries.find("result")) before_ = *before;
    entries.set("result", *result);
    active_ = true;
  }
  ResultOverride(const ResultOverride&) = delete;
  ResultOverride& operator=(const ResultOverride&) = delete;
  ~ResultOverride() {
    if (!active_) return;
    base::Map& entries = env_.as_map();
    if (before_) {
      entries.set("result", std::move(*before_));
    } else {
      entries.erase("result");
    }
  }

 private:
  base::Value env_;
  std::optional<base::Value> before_;
  bool active_ = false;
};

}  // namespace

base::Value expand(const Engine& engine, const models::Run& run, const base::Value& value,
                   const base::Value* result, const base::Value* loop_item) {
  const environment::Expansion expansion{.services = engine.services,
                                         .jinja = engine.jinja,
                                         .deadline = engine.deadline,
                                         .db = &engine.family.db()};
  const base::Value& env = run.workflow().env;
  const ResultOverride pointed(env, result);
  return environment::expand(expansion, env, value, &run, loop_item);
}

}  // namespace workflow::eval
