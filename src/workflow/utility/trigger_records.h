#pragma once

#include "base/value.h"

// The records that a trigger request names: its "data" is one record (a map with a set "@id") or
// a map whose "records" list holds them.
namespace workflow::utility {

// The record maps of the request, in its order, as they are. A request of another shape gives
// what could be read of it, often nothing, and a debug line; never an error.
base::List get_record_obj_from_request(const base::Value& request_data);

// The IRIs ("@id") of those records, null for a record map without one. As tolerant as
// get_record_obj_from_request(); a request without "data" gives nothing, silently.
base::List get_records_iri_from_request(const base::Value& request_data);

}  // namespace workflow::utility
