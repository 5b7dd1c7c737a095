#include "workflow/eval/input_email.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/value.h"
#include "workflow/environment/dynamic_variable.h"

namespace workflow::eval {
namespace {

using base::Map;
using base::Value;

constexpr base::Logger kLog("workflow.eval");
constexpr std::string_view kBridge = "dqv-agent-communication-bridge";

// The text without its leading "https://" or "http://"; a scheme further on is part of a path.
std::string_view without_scheme(std::string_view text) {
  for (const std::string_view scheme : {"https://", "http://"}) {
    if (text.starts_with(scheme)) return text.substr(scheme.size());
  }
  return text;
}

}  // namespace

std::string default_link_host(io::Connection& db, const InputEmail& email) {
  if (const auto fqhn = environment::find_dynamic_variable(db, "Server_fqhn")) return fqhn->value;
  return std::string(without_scheme(email.base_uri));
}

namespace {

// The host and port of the agent's communication bridge; empty when the platform has none.
std::string bridge_host(gantrel::RecordApi& api, const InputEmail& email,
                        const base::Deadline& deadline) {
  const std::string agent =
      email.agent_id.is_text() ? email.agent_id.as_text() : email.agent_id.text();
  const std::string path =
      "/api/integration/configuration/?connector_name=" + std::string(kBridge) +
      "&connector_version=latest&agent=" + base::percent_encode(agent);
  kLog.info("looking up the communication bridge of agent {}", base::percent_encode(agent));
  const Value answer = api.make_request(
      path, "GET", Value(), {.auth_info = email.auth_info.deep_copy(), .deadline = deadline});
  const Value& entries = answer["data"];
  if (!entries.truthy()) {
    kLog.info("agent {} has no communication bridge configured", base::percent_encode(agent));
    return {};
  }
  if (!entries.is_list()) {
    throw base::type_error("The configurations are {}, not a list.", entries.type_name());
  }
  const Value& config = entries.as_list()[0]["config"];
  const Value& hostname = config["hostname"];
  if (!hostname.is_text()) {
    throw base::value_error("The communication bridge's configuration names no hostname.");
  }
  std::string host(base::trim(without_scheme(hostname.as_text()), ":/"));
  const Value& port = config["port"];
  if (!port.is_null()) host += ":" + port.text();
  return host;
}

}  // namespace

std::string input_link_host(gantrel::RecordApi& api, const InputEmail& email, std::string fallback,
                            const base::Deadline& deadline) {
  std::string host = std::move(fallback);
  if (!email.agent_id.truthy()) return host;
  try {
    std::string bridge = bridge_host(api, email, deadline);
    if (!bridge.empty()) host = std::move(bridge);
  } catch (const base::Unavailable&) {
    throw;
  } catch (const base::SoftTimeLimitExceeded&) {
    throw;
  } catch (const std::exception& error) {
    const auto* own = dynamic_cast<const base::Error*>(&error);
    kLog.error(
        "The host of the agent's communication bridge is unknown, so the input's link "
        "leads to '{}': {}",
        host, own != nullptr ? own->message() : error.what());
  }
  return host;
}

Value request_input_email(gantrel::RecordApi& api, InputEmail& email, const std::string& host,
                          const base::Deadline& deadline) {
  Value* fresh = email.notification_data.as_map().find("newData");
  if (fresh == nullptr || !fresh->is_map()) {
    throw base::Error("KeyError", "The notification data holds no 'newData'.");
  }
  fresh->set("server_fqhn", host);
  Map body{{"inputId", email.input_id},
           {"workflowId", email.workflow_id},
           {"recipients", email.recipients},
           {"hostname", host},
           {"notification_data", email.notification_data},
           {"agent_id", email.agent_id}};
  if (email.expiry && *email.expiry != 0) body.set("expiry", *email.expiry);
  const Value answer =
      api.make_request("/api/manual-input-email", "POST", Value(std::move(body)),
                       {.auth_info = email.auth_info.deep_copy(), .deadline = deadline});
  return answer["message"];
}

}  // namespace workflow::eval
