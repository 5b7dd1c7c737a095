#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "io/cache.h"
#include "io/publisher.h"
#include "voskel/outbox.h"
#include "workflow/errors/catalogue.h"
#include "workflow/eval/reference.h"
#include "workflow/models/constants.h"
#include "workflow/models/family.h"

// The step that runs a playbook of a tenant: in the tenant's own instance of the service, over the
// broker, when the tenant is dedicated; else here, as a child of the calling step.
namespace workflow::eval {
namespace {

using base::Map;
using base::Value;

constexpr base::Logger kLog("workflow.eval.remote");

// The keywords that the request never carries as variables: the engine's handles, and the
// caller's identity, which no argument may stand in for.
constexpr std::string_view kNotCarried[] = {"env", "step", "resources", "workflow", "auth_info"};

// Keeps only the first record in the list under `holder`'s "records", where there is such a list.
void keep_first_record(Value& holder, const Value& first) {
  if (!holder.is_map()) return;
  const Value* records = holder.find("records");
  if (records == nullptr || !records->is_list() || records->as_list().empty()) return;
  holder.set("records", base::List{first});
}

// The tenant that the step names, else the one of the first trigger record (whose records, in
// the copy, are then cut down to that one), else the one in the body of the triggering call.
// Only one source is read.
std::optional<std::string> tenant_of(const Value& argument, Value& copy) {
  if (argument.truthy()) return argument.text();
  const Value input = copy["input"].is_map() ? copy["input"] : Value(Map{});
  const Value& records = input["records"];
  if (records.is_list() && !records.as_list().empty()) {
    const Value first = records.as_list().front();
    if (!first.is_map()) {
      throw base::type_error("The first trigger record is a {}, not a map.", first.type_name());
    }
    const Value* tenant = first.find("tenant");
    if (tenant != nullptr && !tenant->is_null() && !tenant->is_map()) {
      throw base::type_error("The tenant of the first trigger record is a {}, not a map.",
                             tenant->type_name());
    }
    const Value tenant_map = tenant != nullptr && tenant->is_map() ? *tenant : Value(Map{});
    if (tenant_map["isLocal"].truthy()) {
      throw base::Error("ValueError", Map{{"message", errors::qk_wf_33}, {"hide_trace", true}});
    }
    keep_first_record(*copy.as_map().find("input"), first);
    // The request's data holds the same records; the peer gets the one that is its own there too.
    if (Value* request = copy.as_map().find("request"); request != nullptr && request->is_map()) {
      if (Value* data = request->as_map().find("data")) keep_first_record(*data, first);
    }
    const Value& id = tenant_map["tenantId"];
    if (!id.truthy()) return std::nullopt;
    if (!id.is_text()) {
      throw base::type_error("The tenant id is a {}, not a text.", id.type_name());
    }
    return id.as_text();
  }
  const Value& body = input["params"]["api_body"];
  if (body.is_map() && !body.as_map().empty()) {
    const Value& id = body["tenantId"];
    if (!id.truthy()) return std::nullopt;
    if (!id.is_text()) {
      throw base::type_error("The tenant id is a {}, not a text.", id.type_name());
    }
    return id.as_text();
  }
  return std::nullopt;
}

Value query_filter(std::string field, std::string value) {
  return Map{{"field", std::move(field)},
             {"value", std::move(value)},
             {"operator", "eq"},
             {"type", "primitive"}};
}

}  // namespace

base::Value fetch_workflow_to_execute(gantrel::RecordApi& api, const std::string& alias,
                                      const std::string& tenant, const gantrel::Caller& caller) {
  const Value query = Map{
      {"logic", "AND"},
      {"filters", base::List{query_filter("aliasName", alias), query_filter("tenantId", tenant)}}};
  const Value answer =
      api.make_request("/api/query/workflows?$relationships=true", "POST", query, caller);
  base::List found;
  for (const Value& member : answer["hydra:member"].items()) {
    if (!member.is_map()) continue;
    found.push_back(Map{{"wf_id", member["@id"]}, {"name", member["name"]}});
  }
  return found;
}

builtins::StepReturn remote_workflow_reference(builtins::StepCall& call) {
  kLog.info("Executing remote workflow reference");
  builtins::StepContext& context = call.context;
  const Value alias = call.required("playbook_alias_id");
  const Value given_env = call.env();
  Value copy = given_env.is_map() ? given_env.deep_copy() : Value(Map{});

  const std::optional<std::string> tenant = tenant_of(call.argument("tenant_id"), copy);
  if (!tenant || tenant->empty())
    throw base::Error("InvalidInputData", std::string(errors::qk_wf_12));

  const std::string key = "TENANT" + *tenant;
  const std::optional<Value> cached =
      context.unlocked([&] { return context.services.cache.get(key); });
  const bool dedicated = cached && cached->is_map() && (*cached)["isDedicated"].truthy();

  if (dedicated) {
    Map body{{"destination", *tenant},
             {"playbook_alias_id", alias},
             {"peer_wf_id", call.kwargs["wf_id"]},
             {"env", copy},
             {"step_id", call.kwargs["step_id"]},
             {std::string(models::EVAL_INPUT_PARAMS_FROM_ENV), true}};
    for (const auto& [name, value] : call.kwargs) {
      if (base::is_one_of(name, kNotCarried)) continue;
      copy.set(name, value);
    }
    // With the commit that leaves the step waiting, so that no answer can overtake the wait.
    context.family.stage(
        voskel::OutboxEntry::of(io::Message{.route = context.services.settings.remote_request,
                                            .body = base::to_json(Value(std::move(body))),
                                            .message_id = base::random_uuid()}));
    kLog.info("Remote workflow reference publish message done");
    return builtins::StepOutcome{.result = "", .awaiting = true};
  }

  const gantrel::Caller caller{.auth_info = given_env["auth_info"], .deadline = context.deadline};
  const Value found = context.unlocked([&] {
    return fetch_workflow_to_execute(context.services.record_api, alias.text(), *tenant, caller);
  });
  if (!found.is_list() || found.as_list().empty()) {
    throw base::Error("InvalidInputData", std::string(errors::qk_wf_53));
  }
  builtins::StepCall local{.kwargs = call.kwargs, .context = context};
  local.kwargs.set("workflowReference", found.as_list().front()["wf_id"]);
  local.kwargs.set("pass_parent_env", true);
  return workflow_reference(local);
}

}  // namespace workflow::eval
