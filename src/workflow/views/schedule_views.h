#pragma once

#include "rest/router.h"
#include "workflow/services.h"

namespace workflow::views {

// Scheduled playbooks at /wf/api/scheduled/: periodic tasks that fire periodic_task with their
// schedule keywords (the playbook's "wf_iri", the caller's "auth", the schedule's own names and
// options), with the crontab and interval schedules that they fire on at
// /wf/api/crontab-schedule/ and /wf/api/interval-schedule/. Records of scheduled playbooks are
// named by sealed keys. Every change of a scheduled playbook is audited.
//
//   GET    scheduled/               a page; ?wf_iri=, ?schedule_id=, ?referenceid_isnull=true|false
//                                   or ?referenceid_exact= select by the schedule keywords and
//                                   narrow each other, as do ?id=, ?name=, ?enabled=, ?kwargs=,
//                                   ?task=, ?search= and ?ordering= (id, name)
//   POST   scheduled/               a new schedule of "kwargs" "wf_iri" on a "crontab" or an
//                                   "interval"; 201
//   GET, PUT, PATCH, DELETE scheduled/{pk}/
//                                   an update merges "kwargs" into the stored keywords and keeps
//                                   the stored "auth" and task
//   POST   scheduled/trigger-now/   fires the schedule of the body's "id" at once
void add_schedule_routes(rest::Router& router, const Services& services);

}  // namespace workflow::views
