#pragma once

#include "base/deadline.h"
#include "base/value.h"
#include "workflow/builtins/step_function.h"
#include "workflow/services.h"

namespace workflow::builtins {

// The platform's connector service, below GANTREL_URL.
inline constexpr std::string_view kConnectorExecutePath = "/api/integration/execute/";

// Runs one connector operation through the connector service. `call` holds "connector",
// "operation", "config", "params", optionally "version", and "env", whose "auth_info" is the
// caller. The answer's "data" is a plain result; an answer that names the "agent" that runs the
// operation is a wait for its remote result: (the answer, awaiting). An answer whose "status" is
// neither "success" nor "awaiting" fails as a ConnectorError with its "message".
StepReturn execute_connector(const Services& services, const base::Map& call,
                             base::Deadline deadline);

}  // namespace workflow::builtins
