#pragma once

#include "io/postgres.h"
#include "rest/router.h"
#include "workflow/models/ids.h"
#include "workflow/services.h"

namespace workflow::views {

// The top-level steps at /wf/api/steps/; loop iterations are none of them. Lists show the newest
// first, narrowed by the step filters (list_filters.h), ?search= over id, name, func, status,
// modified, created, args, result, template_iri and the environment of the step's run (without
// auth_info), and ordered by ?ordering= over name, modified, created, status and id. Every look-up
// of one step by {pk} passes through the same filters and search.
class StepViewSet {
 public:
  explicit StepViewSet(const Services& services) : services_(services) {}

  rest::Response list(rest::Request& request) const;
  // The step with its routes and its loop iterations.
  rest::Response retrieve(rest::Request& request) const;
  // 201 with the step.
  rest::Response create(rest::Request& request) const;
  // PUT and PATCH alike: no field is required, and the fields that the body names change.
  rest::Response update(rest::Request& request) const;
  // With its loop iterations. 204.
  rest::Response destroy(rest::Request& request) const;

 private:
  // The step that {pk} names among those that the request's filters leave, or HttpError 404.
  models::StepId lookup(const rest::Request& request, io::Connection& db) const;

  const Services& services_;
};

}  // namespace workflow::views
