#pragma once

#include <string>
#include <string_view>

#include "base/value.h"

// The layout that the playbook editor shows of a run: kept once per playbook version and once per
// step of it, and shared by all runs of the version.
namespace workflow::reader {

// What follows the last "/" of an IRI: the empty text for one that ends with "/".
std::string uuid_of(std::string_view iri);

// The version's layout: {"routes", "groups", TRIGGER_STEP_TYPE_KEY: the "@id" of the trigger
// step's type, the empty text when there is none}. Absent keys give null.
base::Value workflow_layout(const base::Value& definition, const base::Value& initial_step_iri);

// A step's layout: {"left", "top", "uuid" (the last segment of its IRI), "stepType" (the type's
// "icon", "background" and "displayName", and for a connector step its "connectorName" and
// "connectorVersion" from the step's arguments), "group"}. Absent keys give null; a step type or
// arguments that are no map count as empty.
base::Value step_layout(const base::Value& entry);

}  // namespace workflow::reader
