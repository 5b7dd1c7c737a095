#include "workflow/builtins/connector.h"

#include "base/error.h"
#include "base/text.h"
#include "gantrel/record_api.h"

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
