#pragma once

#include <string>
#include <string_view>

#include "base/value.h"

// The argument maps of a playbook definition: of the playbook itself, of a step and of a step
// type with its chain of parents.
namespace workflow::reader {

// The flat arguments of an object of the definition: its "parameters" map with its "arguments"
// map merged over it, and a nested "arguments" map inside that merged over those. What is no map
// counts as empty. The object's own maps are changed in place (the nested map lifted, the merge
// done into "parameters"), and when the object has a "parameters" map the result is that map.
base::Value get_args(const base::Value& object);

// The arguments that a step inherits from its step type ("stepType"): those of the type's chain of
// "parent" types from the root down, each type's own over its parent's. An empty or absent type
// gives a new empty map.
base::Value collect_step_type_args(const base::Value& step_type);

// The last path segment of an IRI, or the one before a trailing "/": /a/b/c and /a/b/c/ give c.
// Throws ValueError for the empty text.
std::string iri_to_id(std::string_view iri);

}  // namespace workflow::reader
