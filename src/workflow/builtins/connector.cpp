#include "workflow/builtins/connector.h"

#include "base/error.h"
#include "base/text.h"
#include "gantrel/record_api.h"
#include "rules_engine/models/models.h"
#include "workflow/builtins/entries.h"
#include "workflow/models/family.h"
#include "workflow/models/run.h"

namespace workflow::builtins {

StepReturn execute_connector(const Services& services, const base::Map& call,
                             base::Deadline deadline) {
  const base::Value& connector = call["connector"];
  if (!connector.is_text() || connector.as_text().empty()) {
    throw base::value_error("A connector action needs the connector's name.");
  }
  if (!call["operation"].is_text()) {
    throw base::value_error("A connector action needs the operation's name.");
  }
  const base::Value body = base::Map{{"connector", connector},
                                     {"version", call["version"]},
                                     {"operation", call["operation"]},
                                     {"config", call["config"]},
                                     {"params", call["params"]}};
  const gantrel::Caller caller{.auth_info = call["env"]["auth_info"].deep_copy(),
                               .deadline = deadline};
  base::Value answer =
      services.record_api.make_request(kConnectorExecutePath, "POST", body, caller);
  if (!answer.is_map()) return answer;
  if (answer["agent"].truthy()) return StepOutcome{.result = answer, .awaiting = true};
  const base::Value& status = answer["status"];
  if (status.is_text() && base::to_lower(status.as_text()) != "success") {
    const base::Value& message = answer["message"];
    throw base::Error("ConnectorError",
                      message.is_text() ? message.as_text() : "The connector action failed.");
  }
  return answer.get_or("data", base::Value());
}

}  // namespace workflow::builtins

namespace workflow::builtins {
namespace {

// The connector step of a playbook. An operation that an agent runs leaves the step waiting; the
// rule that takes the agent's result, naming this run and step, is written by the commit that
// parks it, so the result always finds the step waiting.
StepReturn connector_step(StepCall& call) {
  base::Map request;
  for (const std::string_view name : {"connector", "operation", "config", "params", "version"}) {
    request.set(name, call.argument(name));
  }
  request.set("env", call.context.run.workflow().env);
  const base::Value operation = request;
  StepReturn returned = call.context.unlocked([&] {
    return execute_connector(call.context.services, operation.as_map(), call.context.deadline);
  });
  auto* waiting = std::get_if<StepOutcome>(&returned);
  if (waiting == nullptr) return returned;
  const base::Value& answer = waiting->result;
  const base::Value& payload = answer["request_payload"];
  base::Map resume{{"wf_id", call.context.run.id()}, {"step_id", call.context.step.id}};
  if (call.context.iteration != nullptr) resume.set("child_step_id", call.context.iteration->id);
  call.context.family.stage_write(
      rules_engine::models::insert_statement(rules_engine::models::connector_result_rule(
          payload["connector"].is_null() ? request["connector"] : payload["connector"],
          payload["version"].is_null() ? request["version"] : payload["version"], answer["agent"],
          answer["id"], resume)));
  return returned;
}

}  // namespace

void add_connector_steps(FunctionTable& table) {
  table.add({.key = "connector",
             .name = "connector",
             .label = "Connector",
             .description = "Runs an operation of a connector through the platform's connector "
                            "service.\n\n"
                            ":param str connector: The connector's name\n"
                            ":param str operation: The operation\n"
                            ":param dict config: The connector configuration\n"
                            ":param dict params: The operation's parameters\n"
                            ":param str version: The connector's version",
             .parameters = {{"connector", std::nullopt, "The connector's name."},
                            {"operation", std::nullopt, "The operation to run."},
                            {"config", base::Map{}, "The configuration to run it with."},
                            {"params", base::Map{}, "The operation's parameters."},
                            {"version", base::Value(), "The connector's version."}},
             .function = connector_step});
}

}  // namespace workflow::builtins
