#pragma once

#include <memory>
#include <mutex>

#include "base/deadline.h"
#include "base/value.h"
#include "jinja/jinja.h"
#include "workflow/models/run.h"
#include "workflow/services.h"

namespace io {
class Connection;
}

// The expansion of a playbook's templates: every text inside a step's arguments, a condition, a
// message or a form is rendered against the run and typed back into a value.
//
// A template sees these names:
//   vars              the run environment itself (not a copy)
//   dqv_loop_item     the current loop item, inside a loop only
//   dqv_steps_result  the stored results of the steps that the text names, by step name
//   macro, globalVars one map of the global variables that the text names
//   picklist          the picklist (or picklist item) that a "{{picklist.<list>...}}" block names
// and authors write the short forms vars.result (the step that ran last), vars.steps.<name>,
// vars.steps["<name>"], vars.item (the loop item) and {{@<name>}} (a global variable).
namespace workflow::environment {

// The service's template engine: the language's own filters and globals, and `picklist`, both a
// filter and a function, read from the record API as the service itself. One per process, made
// at start and shared by every thread.
std::unique_ptr<jinja::Environment> make_jinja_environment(const Services& services);

// What one task or request hands to every expansion it makes.
struct Expansion {
  const Services& services;
  const jinja::Environment& jinja;
  // Checked while templates loop and while picklists are fetched.
  base::Deadline deadline;
  // Global variables are read over this connection when it is given (the family's, under its
  // mutex), else over one of the pool.
  io::Connection* db = nullptr;
  // The family's mutex, when the caller holds it: released while a picklist is fetched.
  std::mutex* family_mutex = nullptr;
};

// `obj` with every text rendered as a template and typed (JSON, then a literal of a kind that
// MUST_EVAL_DATA_TYPES lists, else the rendered text): maps and lists are rebuilt, other values
// are shared. A false `env` (null, empty) turns the expansion off and gives `obj` itself.
//
// `env` is a handle on the run environment, which templates read in its current state; expanding
// a text gives it an empty "request" map when it has none. Step results come from `run` in memory
// (no query); without a run, step references read nothing. `loop_item` is null outside a loop.
//
// Throws base::Error with {"message": ...}: a text that BLOCK_IN_TEMPLATE refuses (QK-WF-45), a
// template that does not compile (QK-WF-6) or fails while it renders (QK-WF-8). Whatever the
// rendering meets of base::SoftTimeLimitExceeded and base::Unavailable passes unchanged.
base::Value expand(const Expansion& context, const base::Value& env, const base::Value& obj,
                   const models::Run* run = nullptr, const base::Value* loop_item = nullptr);

}  // namespace workflow::environment
