#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/deadline.h"
#include "base/value.h"
#include "gantrel/record_api.h"
#include "io/postgres.h"

namespace workflow::eval {

// The request for the e-mails of an input that may be answered without a login. The platform
// sends them; the link in them leads to `hostname`.
struct InputEmail {
  std::int64_t input_id = 0;
  std::int64_t workflow_id = 0;
  // Addresses, as the step's owner details give them.
  base::Value recipients;
  // When the input expires, in whole seconds since the epoch.
  std::optional<std::int64_t> expiry;
  // The run's caller, on whose behalf both requests are made.
  base::Value auth_info;
  // The trigger request's base URI, the host of last resort.
  std::string base_uri;
  // {"newData": the input as clients see it, "oldData": {}}; "newData" gains "server_fqhn".
  base::Value notification_data;
  // The integration agent that serves the input, if any: its communication bridge's host is the
  // link's host then.
  base::Value agent_id;
};

// The host that the link carries by default: the global variable Server_fqhn as stored, else the
// base URI without its scheme.
std::string default_link_host(io::Connection& db, const InputEmail& email);

// The host for an input of an agent: the host and port that the agent's communication bridge is
// configured with, when the platform knows them; else, and for an input of no agent, `fallback`.
// A failed look-up is logged and gives `fallback`.
std::string input_link_host(gantrel::RecordApi& api, const InputEmail& email, std::string fallback,
                            const base::Deadline& deadline);

// Posts the request to /api/manual-input-email as the run's caller, with `host` also set as the
// notification data's "server_fqhn", and gives the answer's "message" (null without one). Throws
// for a failed request.
base::Value request_input_email(gantrel::RecordApi& api, InputEmail& email, const std::string& host,
                                const base::Deadline& deadline);

}  // namespace workflow::eval
