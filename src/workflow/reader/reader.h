#pragma once

#include <functional>
#include <optional>

#include "base/value.h"
#include "io/postgres.h"
#include "workflow/environment/expand.h"
#include "workflow/models/family.h"
#include "workflow/models/ids.h"
#include "workflow/models/run.h"
#include "workflow/services.h"

// The playbook reader: a playbook definition (the JSON document of a playbook, with the run
// settings that the caller adds) becomes a stored run with its steps, the links along the
// playbook's routes, the trigger's input and the layout metadata of the playbook version.
namespace workflow::reader {

// What a reading needs of the process: the settings (priorities, whether trigger requests are
// kept whole), the cache (the workflow log configuration) and what the rendering of the trigger's
// input parameters uses.
struct ReadContext {
  const Services& services;
  // Renders the trigger's input parameters. Without one, a reading that has parameters to render
  // makes an engine of its own for the call, which reads global variables over its connection.
  const environment::Expansion* expansion = nullptr;
  // What the caller adds to the run before it is stored, such as the task that evaluates it and
  // the environment of that task; the steps then take the run's task id. So the run is stored
  // once, as the caller wants it.
  std::function<void(models::Workflow&)> complete;
};

// Reads the definition into a new run, stored in one transaction over `db`: the run, its steps and
// their links, and the layout metadata of the playbook version where it does not exist yet. A
// refused definition stores nothing. The definition itself is left as it is; the reading works on
// a copy of its own, so one document may serve any number of reads.
//
// `parent_step` is the step of the parent run ("parent_wf") that calls the new run; it must be a
// step of that run, or an iteration of one of its loop steps.
//
// Throws base::Error:
//   MissingValue        no "name" or "@id" of the playbook, or of one of its steps (the message
//                       names the key)
//   MissingInitialStep  no "triggerStep"
//   KeyError            a route that leaves or enters no step of the playbook
//   TypeError           a definition, step entry or route that is no map, a playbook IRI or step
//                       name that is no text, a "lastModifyDate" that is no number
//   ValueError          a `parent_step` that is no step of "parent_wf"
// and whatever the database or the rendering of the trigger's input parameters throws.
models::Run read(const ReadContext& context, io::Connection& db, const base::Value& definition,
                 std::optional<models::StepId> parent_step = std::nullopt);
// The same, reading a definition that nobody reads after it in place rather than a copy of it: a
// large definition is held once.
models::Run read(const ReadContext& context, io::Connection& db, base::Value&& definition,
                 std::optional<models::StepId> parent_step = std::nullopt);

// The same for a run that a step of the family calls inline: stored over the family's connection
// and then held by the family.
models::Run& read(const ReadContext& context, models::Family& family, const base::Value& definition,
                  std::optional<models::StepId> parent_step = std::nullopt);

}  // namespace workflow::reader
