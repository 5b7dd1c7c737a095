#include <string>

#include "base/error.h"
#include "base/text.h"
#include "base/value.h"
#include "gantrel/record_api.h"
#include "workflow/builtins/arguments.h"
#include "workflow/builtins/entries.h"
#include "workflow/models/run.h"
#include "workflow/services.h"

// Steps that read and write the platform's records.
namespace workflow::builtins {
namespace {

using base::Value;

constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};

// A path below the record API's base URL: "/api/3/alerts" and "api/3/alerts" alike. A path with
// a scheme would send the run's identity elsewhere.
std::string collection_path(const StepCall& call) {
  const std::string& collection = required_text(call, "collection");
  if (collection.empty() || base::contains(collection, "://")) {
    throw base::value_error(
        "The argument 'collection' must be a path of the record API, such as /api/3/alerts, not "
        "'{}'.",
        collection);
  }
  return collection.front() == '/' ? collection : "/" + collection;
}

StepReturn gantrel_crud(StepCall& call) {
  const std::string path = collection_path(call);
  const std::string method = base::to_upper(optional_text(call, "method", "GET"));
  if (!base::is_one_of(method, kMethods)) {
    throw base::value_error(
        "The argument 'method' must be one of GET, POST, PUT, PATCH and DELETE, not '{}'.", method);
  }
  const Value& resource = call.argument("resource");
  if (!resource.is_null() && !resource.is_map() && !resource.is_list()) {
    throw wrong_argument("resource", "a map or a list", resource);
  }
  // The run's own caller, whatever the step's arguments say. Copies, since the family's values
  // are not to be read while its mutex is released.
  const gantrel::Caller caller{
      .auth_info = call.context.run.workflow().env["auth_info"].deep_copy(),
      .deadline = call.context.deadline};
  const Value body = method == "GET" ? Value() : resource.deep_copy();
  gantrel::RecordApi& api = call.context.services.record_api;
  return call.context.unlocked([&] { return api.make_request(path, method, body, caller); });
}

}  // namespace

void add_gantrel_steps(FunctionTable& table) {
  table.add({.key = "gantrel_crud",
             .name = "gantrel_crud",
             .label = "Record CRUD",
             .description = "Sends one request to the platform's record API, as the caller of the "
                            "run, and gives the decoded answer.",
             .parameters =
                 {
                     {"collection", std::nullopt, "The path of the records, as /api/3/alerts."},
                     {"method", Value("GET"), "GET, POST, PUT, PATCH or DELETE."},
                     {"resource", Value(), "The record to send, for the methods that send one."},
                 },
             .function = gantrel_crud});
}

}  // namespace workflow::builtins
