#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "base/value.h"
#include "gantrel/record_api.h"
#include "workflow/builtins/arguments.h"
#include "workflow/builtins/entries.h"
#include "workflow/errors/catalogue.h"
#include "workflow/models/run.h"
#include "workflow/services.h"

// Steps that read and write the platform's records.
namespace workflow::builtins {
namespace {

using base::Map;
using base::Value;

constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
constexpr std::string_view kRecordApi = "/api/3/";
// How many records a find gives unless the step says otherwise.
constexpr std::int64_t kDefaultLimit = 30;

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

[[noreturn]] void fail(std::string_view kind, std::string message) {
  throw base::Error(std::string(kind), Map{{"message", std::move(message)}});
}

// An argument that must be there and must not be empty.
const Value& not_empty(const StepCall& call, std::string_view name) {
  const Value& given = call.argument(name);
  if (!given.truthy()) fail("ValueError", errors::fill(errors::qk_wf_17, {name}));
  return given;
}

// The module's records, "/api/3/alerts" for "alerts". A name is one word, so that no text reaches
// past it into another path or a query.
std::string module_path(const StepCall& call) {
  const Value& given = not_empty(call, "module");
  if (!given.is_text()) throw wrong_argument("module", "a text", given);
  const std::string& name = given.as_text();
  const bool word = std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!word) {
    throw base::value_error(
        "The argument 'module' must be the name of a module, such as alerts, not '{}'.", name);
  }
  return std::string(kRecordApi) + name;
}

const Map& resource_of(const StepCall& call) {
  const Value& given = not_empty(call, "resource");
  if (!given.is_map()) throw wrong_argument("resource", "a map", given);
  return given.as_map();
}

// A query value: a text as it is, anything else as JSON.
std::string query_text(const Value& value) {
  return value.is_text() ? value.as_text() : base::to_json(value);
}

std::string with_query(std::string path, const Map& query) {
  char separator = '?';
  for (const auto& [key, value] : query) {
    path += separator + base::percent_encode(key) + "=" + base::percent_encode(query_text(value));
    separator = '&';
  }
  return path;
}

// Where the steps of this file stand for the run's own caller, whatever the step's arguments say.
class Records {
 public:
  explicit Records(StepCall& call)
      : call_(call),
        // Copies, since the family's values are not to be read while its mutex is released.
        caller_{.auth_info = call.context.run.workflow().env["auth_info"].deep_copy(),
                .deadline = call.context.deadline} {}

  Value request(const std::string& path, std::string_view method, const Value& body = {}) const {
    gantrel::RecordApi& api = call_.context.services.record_api;
    const Value sent = body.deep_copy();
    return call_.context.unlocked([&] { return api.make_request(path, method, sent, caller_); });
  }

  // The members of the first page of records that match.
  base::List find(const std::string& module, const Map& query, std::int64_t limit) const {
    Map paged = query;
    paged.set("$limit", limit);
    const Value page = request(with_query(module, paged), "GET");
    const Value& members = page["hydra:member"];
    if (!members.is_list()) {
      throw base::Error("ValueError", "The record API answered a find without a list of records.");
    }
    return members.as_list();
  }

 private:
  StepCall& call_;
  gantrel::Caller caller_;
};

// The query that finds the resource's record by the values of `fields`.
Map query_by_fields(const StepCall& call, const Map& resource) {
  const Value& given = not_empty(call, "fields");
  base::List names;
  if (given.is_text()) {
    names.emplace_back(given);
  } else if (given.is_list()) {
    names = given.as_list();
  } else {
    throw wrong_argument("fields", "a text or a list of texts", given);
  }
  Map query;
  std::vector<std::string> missing;
  for (const Value& name : names) {
    if (!name.is_text()) throw wrong_argument("fields", "a list of texts", given);
    const Value* value = resource.find(name.as_text());
    if (value == nullptr || value->is_null()) {
      missing.push_back(name.as_text());
    } else {
      query.set(name.as_text(), *value);
    }
  }
  if (!missing.empty()) {
    fail("ValueError", errors::fill(errors::qk_wf_18, {Value(missing).repr()}));
  }
  return query;
}

// A record's own IRI, as the record API gives it.
std::string iri_of(const Value& record) {
  const Value& iri = record["@id"];
  if (!iri.is_text() || !iri.as_text().starts_with(kRecordApi)) {
    throw base::Error("ValueError", "The record API gave a record without its IRI.");
  }
  return iri.as_text();
}

// The record's IRI from the argument "iri": "/api/3/alerts/<uuid>" of the step's module.
std::string given_iri(const StepCall& call, const std::string& module) {
  const std::string iri = optional_text(call, "iri", "");
  if (!iri.starts_with(module + "/") || base::contains(iri, "?") ||
      iri.find('/', module.size() + 1) != std::string::npos) {
    throw base::value_error("The argument 'iri' must be the IRI of a record of {}, not '{}'.",
                            module, iri);
  }
  return iri;
}

std::int64_t limit_of(const StepCall& call) {
  const Value& given = call.argument("limit");
  if (given.is_null()) return kDefaultLimit;
  if (!given.is_integer() || given.as_integer() < 1) {
    throw wrong_argument("limit", "a whole number above 0", given);
  }
  return given.as_integer();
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
  return Records(call).request(path, method, method == "GET" ? Value() : resource);
}

StepReturn find_data(StepCall& call) {
  const std::string module = module_path(call);
  const Map query = optional_map(call, "query");
  return Records(call).find(module, query, limit_of(call));
}

StepReturn insert_data(StepCall& call) {
  const std::string module = module_path(call);
  return Records(call).request(module, "POST", resource_of(call));
}

StepReturn update_data(StepCall& call) {
  const std::string module = module_path(call);
  const Map& resource = resource_of(call);
  const Records records(call);
  if (call.argument("iri").truthy()) {
    return records.request(given_iri(call, module), "PATCH", resource);
  }
  if (!call.argument("fields").truthy()) fail("ValueError", std::string(errors::qk_wf_35));
  const Map query = query_by_fields(call, resource);
  const base::List found = records.find(module, query, 2);
  if (found.size() > 1) fail("ValueError", std::string(errors::qk_wf_20));
  if (found.empty()) {
    fail("NotFound", errors::fill(errors::qk_wf_15, {"Record", base::to_json(Value(query))}));
  }
  return records.request(iri_of(found.front()), "PATCH", resource);
}

StepReturn update_all(StepCall& call) {
  const std::string module = module_path(call);
  const Map& resource = resource_of(call);
  const Value& query = not_empty(call, "query");
  if (!query.is_map()) throw wrong_argument("query", "a map", query);
  const Records records(call);
  base::List updated;
  for (const Value& record : records.find(module, query.as_map(), limit_of(call))) {
    updated.push_back(records.request(iri_of(record), "PATCH", resource));
  }
  return updated;
}

StepReturn upsert_data(StepCall& call) {
  const std::string module = module_path(call);
  const Map& resource = resource_of(call);
  const Records records(call);
  const base::List found = records.find(module, query_by_fields(call, resource), 2);
  if (found.size() > 1) fail("ValueError", std::string(errors::qk_wf_20));
  if (found.empty()) return records.request(module, "POST", resource);
  return records.request(iri_of(found.front()), "PATCH", resource);
}

StepReturn ingest_bulk_feed(StepCall& call) {
  const std::string module = module_path(call);
  const Value& given = call.required("records");
  if (!given.is_list()) throw wrong_argument("records", "a list of maps", given);
  for (const Value& record : given.as_list()) {
    if (!record.is_map()) throw wrong_argument("records", "a list of maps", given);
  }
  if (given.as_list().empty()) return base::List{};
  const std::string path =
      std::string(kRecordApi) + "bulk/" + std::string(base::last_segment(module));
  const Value answer = Records(call).request(path, "POST", Map{{"records", given}});
  const Value& created = answer["records"];
  if (!created.is_list()) {
    throw base::Error("ValueError", "The record API answered a bulk feed without its records.");
  }
  return created;
}

Parameter module_parameter() {
  return {"module", std::nullopt, "The name of the records' module, as alerts."};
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
  table.add({.key = "find_data",
             .name = "find_data",
             .label = "Find Records",
             .description = "Gives the list of the module's records whose fields equal the "
                            "query's values.",
             .parameters = {module_parameter(),
                            {"query", Value(Map{}), "Field names and the values they must have."},
                            {"limit", Value(kDefaultLimit), "The most records to give."}},
             .function = find_data});
  table.add({.key = "insert_data",
             .name = "insert_data",
             .label = "Create Record",
             .description = "Creates a record of the module, and gives it as stored.",
             .parameters = {module_parameter(), {"resource", std::nullopt, "The record's fields."}},
             .function = insert_data});
  table.add({.key = "update_data",
             .name = "update_data",
             .label = "Update Record",
             .description = "Updates one record with the resource's fields, and gives it as "
                            "stored. The record is the one of the IRI, or else the only one whose "
                            "named fields equal those of the resource.",
             .parameters = {module_parameter(),
                            {"resource", std::nullopt, "The fields to change."},
                            {"iri", Value(""), "The record's IRI, as /api/3/alerts/<uuid>."},
                            {"fields", Value(base::List{}),
                             "Names of the resource's fields that find the record."}},
             .function = update_data});
  table.add({.key = "update_all",
             .name = "update_all",
             .label = "Update Records",
             .description = "Updates every record that the query finds with the resource's "
                            "fields, and gives the list of them as stored.",
             .parameters = {module_parameter(),
                            {"query", std::nullopt, "Field names and the values they must have."},
                            {"resource", std::nullopt, "The fields to change."},
                            {"limit", Value(kDefaultLimit), "The most records to update."}},
             .function = update_all});
  table.add({.key = "upsert_data",
             .name = "upsert_data",
             .label = "Upsert Record",
             .description = "Updates the record whose named fields equal those of the resource, "
                            "or creates it when there is none, and gives it as stored.",
             .parameters = {module_parameter(),
                            {"resource", std::nullopt, "The record's fields."},
                            {"fields", std::nullopt,
                             "Names of the resource's fields that find the record."}},
             .function = upsert_data});
  table.add({.key = "ingest_bulk_feed",
             .name = "ingest_bulk_feed",
             .label = "Ingest Bulk Feed",
             .description = "Creates many records of the module in one call, and gives the list "
                            "of them as stored.",
             .parameters = {module_parameter(),
                            {"records", std::nullopt, "The records, a list of maps."}},
             .function = ingest_bulk_feed});
}

}  // namespace workflow::builtins
