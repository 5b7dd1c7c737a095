#pragma once

#include <optional>
#include <string_view>

#include "base/settings.h"
#include "base/value.h"
#include "gantrel/audit.h"
#include "io/cache.h"
#include "workflow/models/workflow.h"

// Small rules that settle values of a run: its task priority, its debug flag, its tags.
namespace workflow::utility {

// The task priority of a playbook's priority: a priority picklist item (its "itemValue", "Medium"
// when it has none, looked up in PRIORITY_PICKLIST_MAP; empty when the map lacks it), one of the
// high, normal and low priorities as it is, and the normal priority for anything else.
std::optional<int> resolve_priority(const base::Settings& settings, const base::Value& priority);

// Whether a new top-level run keeps its logs: debug unless the service's workflow log
// configuration says otherwise, or lets the playbook's own flag decide.
bool resolve_wf_log_strategy(io::Cache& cache, bool pb_level_config);

// Appends the tag to the run's tags unless they hold it already. Not saved.
void append_tag(models::Workflow& run, std::string_view tag);

// The playbook of the run, as its audit records name it: its IRI (null for none) and its name.
gantrel::AuditInfo audit_info(const models::Workflow& run);

// Whether the text is a playbook's IRI.
bool is_valid_playbook_iri(std::string_view iri);

}  // namespace workflow::utility
