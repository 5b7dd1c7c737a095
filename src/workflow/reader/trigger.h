#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/value.h"
#include "workflow/models/workflow.h"

// The trigger step's part of a reading: what started the run goes from the trigger step's
// arguments into the run.
namespace workflow::reader {

// Renders one template text against an environment map (the expansion, with no run and no loop
// item).
using Render = std::function<base::Value(base::Value& env, const std::string& text)>;

struct TriggerInput {
  // The trigger step's merged arguments, without "script". The request and its companions
  // ("previous", "resource", "currentUser") leave them for the run environment.
  base::Value& args;
  // Fill the input parameters from the run environment rather than from the trigger data.
  bool params_from_env = false;
  // The playbook's input parameters: a list of names, or a map by its keys.
  const base::Value& wf_args;
  // Keep the trigger request whole (LOG_REQUEST_IN_WORKFLOW); else its records (or its data) and
  // its body are dropped.
  bool keep_request = false;
};

// Fills the run's environment ("input" with its "params" and "records", the moved request and
// companions), its records and its user from the trigger step. Nothing is saved: the run is stored
// later with its steps. A request, data, headers or step variables of the wrong shape count as
// empty.
void prepare_trigger(models::Workflow& run, const TriggerInput& trigger, const Render& render);

// The template that reads an input parameter: the entry of that name of the run environment, or
// else of the trigger data. The name is written as an escaped string literal, so that any name
// reads its own entry and nothing else.
std::string parameter_template(std::string_view name, bool from_env);

}  // namespace workflow::reader
