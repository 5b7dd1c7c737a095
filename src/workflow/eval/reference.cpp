#include "workflow/eval/reference.h"

#include <string>

#include "base/error.h"
#include "base/log.h"
#include "workflow/errors/catalogue.h"

namespace workflow::eval {
namespace {

constexpr base::Logger log{"workflow.eval.reference"};

base::Value filter(std::string field, std::string value) {
  return base::Map{{"field", std::move(field)},
                   {"value", std::move(value)},
                   {"operator", "eq"},
                   {"type", "primitive"}};
}

base::Error missing_reference(const base::Value& iri) {
  return {"MissingWorkflowReference", errors::fill(errors::qk_wf_1, {iri})};
}

}  // namespace

base::Value fetch_workflow(gantrel::RecordApi& api, const base::Value& workflow_iri,
                           const gantrel::Caller& caller, bool allow_inactive) {
  log.info("Starting fetch_workflow function.");
  if (!workflow_iri.truthy()) {
    log.warning("This step tried to reference an unknown workflow");
    throw missing_reference(workflow_iri);
  }
  const std::string iri = workflow_iri.text();
  const auto slash = iri.rfind('/');
  const std::string uuid = slash == std::string::npos ? iri : iri.substr(slash + 1);
  base::List filters{filter("uuid", uuid)};
  if (!allow_inactive) filters.push_back(filter("isActive", "true"));
  const base::Value query = base::Map{{"logic", "AND"}, {"filters", std::move(filters)}};

  constexpr std::string_view path = "/api/query/workflows?$relationships=true";
  log.info("Start request: POST {}", path);
  const base::Value answer = api.make_request(path, "POST", query, caller);
  const auto& members = answer["hydra:member"].items();
  if (answer["hydra:totalItems"].truthy() && !members.empty()) return members.front();
  const base::Error error = missing_reference(workflow_iri);
  log.error("{}", error.message());
  throw error;
}

}  // namespace workflow::eval
