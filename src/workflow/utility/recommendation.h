#pragma once

#include <optional>
#include <string_view>

#include "base/value.h"
#include "gantrel/record_api.h"
#include "io/cache.h"

namespace workflow::utility {

// The fields and weights of a module's recommendation criteria, [{"name", "weight"}], kept in the
// shared cache under the module's name without expiry. An empty list counts as not cached. On a
// miss the module's detail view is read from the record API as the service itself; a failed read
// is logged and gives none, and changes nothing.
std::optional<base::Value> fetch_es_recommendation_criteria_from_cache(io::Cache& cache,
                                                                       gantrel::RecordApi& api,
                                                                       std::string_view module);

// Stores and gives the criteria of a module's workspace configuration: the "fields" of its
// "similarRecords" when its "predictions" say "useSimilarCriteria", else those of "predictions".
// Throws TypeError for a configuration of another shape.
base::Value refresh_cache_for_es_recommendation_criteria(io::Cache& cache, std::string_view module,
                                                         const base::Value& workspace);

}  // namespace workflow::utility
