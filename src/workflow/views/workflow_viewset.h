#pragma once

#include <string>
#include <vector>

#include "io/postgres.h"
#include "rest/router.h"
#include "workflow/models/ids.h"
#include "workflow/services.h"

namespace workflow::views {

// The runs at /wf/api/workflows/. Lists show the runs whose owners include "public" or one of the
// caller's owners, newest first, narrowed by the run filters (list_filters.h), ?search= over id
// and name, and ordered by ?ordering= over name, modified, created and id. Every look-up of one
// run by {pk} passes through the same filters and search.
class WorkflowViewSet {
 public:
  explicit WorkflowViewSet(const Services& services) : services_(services) {}

  // GET: the caller's owners are X-PB-Owners, a JSON list of texts.
  rest::Response list(rest::Request& request) const;
  // POST log_list/: the caller's owners are the body's "__TEAMS", a list of texts.
  rest::Response log_list(rest::Request& request) const;
  // Every field but _graph, with the run's top-level steps.
  rest::Response retrieve(rest::Request& request) const;
  // 201 with the run. Its environment holds the caller's auth_info.
  rest::Response create(rest::Request& request) const;
  // PUT and PATCH alike: no field is required, and the fields that the body names change.
  rest::Response update(rest::Request& request) const;
  // With its steps, inputs and child runs. 204.
  rest::Response destroy(rest::Request& request) const;
  // POST {pk}/start/: queues the evaluation of the stored run as it stands, and writes nothing.
  // Answers {"task_id", "url"}.
  rest::Response start(rest::Request& request) const;

  // GET count/: {"count"} of every stored run; the request's filters are not read.
  rest::Response count(rest::Request& request) const;
  // GET statuslist/: the eight run status texts.
  rest::Response statuslist(rest::Request& request) const;
  // GET metrics/: {"actionCount": {"current", "current_1"}}, the steps counted in the current and
  // the previous window (run_counts.h).
  rest::Response metrics(rest::Request& request) const;

  // POST {pk}/proxy/ and {pk}/refresh_settings/: apply the posted proxy or system-settings record
  // as the start of a process does (an empty body fetches the stored record) and answer 200 with no
  // body, whatever the record held. {pk} is not read. The proxy reaches this process alone; the
  // workflow settings reach every process through the cache.
  rest::Response proxy(rest::Request& request) const;
  rest::Response refresh_settings(rest::Request& request) const;

  // DELETE delete/: asks the workers to purge run history as the body describes (see
  // tasks::clean_workflow), with "source" the caller's X-Forwarded-For. Answers at once.
  rest::Response delete_history(rest::Request& request) const;
  // POST auto_vacuum/: asks the workers for a full vacuum of the run tables, unless one runs
  // already; "userId" is the caller's X-User, else the body's. Clients hear that it started, and
  // the request is audited.
  rest::Response auto_vacuum(rest::Request& request) const;

 private:
  // A page of the public runs and those of the owners; with ?$relationships=true whole runs.
  rest::Response list_for(const rest::Request& request,
                          const std::vector<std::string>& owners) const;
  // The run that {pk} names among those that the request's filters leave, or HttpError 404.
  models::RunId lookup(const rest::Request& request, io::Connection& db) const;

  const Services& services_;
};

}  // namespace workflow::views
