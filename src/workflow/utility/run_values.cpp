#include "workflow/utility/run_values.h"

#include <string>

#include "base/text.h"
#include "workflow/models/constants.h"

namespace workflow::utility {

std::optional<int> resolve_priority(const base::Settings& settings, const base::Value& priority) {
  if (!priority.truthy()) return settings.normal_priority;
  if (priority.is_map()) {
    const base::Value item = priority.get_or("itemValue", "Medium");
    if (!item.is_text()) return std::nullopt;
    const auto found = settings.priority_picklist_map.find(item.as_text());
    if (found == settings.priority_picklist_map.end()) return std::nullopt;
    return found->second;
  }
  if (priority.is_integer()) {
    for (const int known :
         {settings.high_priority, settings.normal_priority, settings.low_priority}) {
      if (priority.as_integer() == known) return known;
    }
  }
  return settings.normal_priority;
}

bool resolve_wf_log_strategy(io::Cache& cache, bool pb_level_config) {
  const std::optional<base::Value> config = cache.get(models::WORKFLOW_LOG_CONFIG);
  if (!config || !config->truthy()) return true;
  if ((*config)["allow_pb_to_override"].truthy()) return pb_level_config;
  return (*config)["debug"].truthy();
}

void append_tag(models::Workflow& run, std::string_view tag) {
  if (!base::contains(run.tags, tag)) run.tags += tag;
}

gantrel::AuditInfo audit_info(const models::Workflow& run) {
  gantrel::AuditInfo info;
  if (run.template_iri) info.set_playbook_iri(*run.template_iri);
  info.set_playbook_name(run.name);
  return info;
}

bool is_valid_playbook_iri(std::string_view iri) { return iri.starts_with("/api/3/workflows/"); }

}  // namespace workflow::utility
