#include "workflow/utility/recommendation.h"

#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"

namespace workflow::utility {
namespace {

constexpr base::Logger kLog("workflow.utility");

// A missing key gives `fallback`; a present one must be a map.
base::Value map_at(const base::Value& parent, std::string_view key, const base::Value& fallback) {
  const base::Value* found = parent.find(key);
  if (found == nullptr) return fallback;
  if (!found->is_map()) {
    throw base::type_error("The \"{}\" of a module's configuration is a {}, not a map.", key,
                           found->type_name());
  }
  return *found;
}

base::Value list_at(const base::Value& parent, std::string_view key, const base::Value& fallback) {
  const base::Value* found = parent.find(key);
  if (found == nullptr) return fallback;
  if (!found->is_list()) {
    throw base::type_error("The \"{}\" of a module's configuration is a {}, not a list.", key,
                           found->type_name());
  }
  return *found;
}

}  // namespace

std::optional<base::Value> fetch_es_recommendation_criteria_from_cache(io::Cache& cache,
                                                                       gantrel::RecordApi& api,
                                                                       std::string_view module) {
  if (std::optional<base::Value> cached = cache.get(module); cached && cached->truthy()) {
    return cached;
  }
  base::Value detail;
  try {
    // The name stays one segment of the path, whatever it holds.
    detail = api.make_request("/api/views/1/modules-" + base::percent_encode(module) + "-detail",
                              "GET", {}, {.auth_info = base::Map{{"auth_method", "QK HMAC"}}});
  } catch (const base::Error& error) {
    kLog.error("Error while fetching modules details {}", error.message());
    return std::nullopt;
  }
  const base::Value empty(base::Map{});
  if (!detail.is_map()) {
    throw base::type_error("The detail of a module is a {}, not a map.", detail.type_name());
  }
  const base::Value config = map_at(detail, "config", empty);
  return refresh_cache_for_es_recommendation_criteria(cache, module,
                                                      map_at(config, "workspace", empty));
}

base::Value refresh_cache_for_es_recommendation_criteria(io::Cache& cache, std::string_view module,
                                                         const base::Value& workspace) {
  const base::Value empty_map(base::Map{});
  const base::Value empty_list(base::List{});
  if (!workspace.is_map()) {
    throw base::type_error("A module's workspace is a {}, not a map.", workspace.type_name());
  }
  const base::Value predictions = map_at(workspace, "predictions", empty_map);
  const bool similar = predictions["useSimilarCriteria"].truthy();
  const base::Value source =
      similar ? list_at(map_at(workspace, "similarRecords", empty_map), "fields", empty_list)
              : list_at(predictions, "fields", empty_list);
  base::List criteria;
  for (const base::Value& field : source.as_list()) {
    if (!field.is_map()) {
      throw base::type_error("A criterion field is a {}, not a map.", field.type_name());
    }
    criteria.emplace_back(base::Map{{"name", field["name"]}, {"weight", field["weight"]}});
  }
  const base::Value stored(std::move(criteria));
  cache.set(module, stored);
  return stored;
}

}  // namespace workflow::utility
