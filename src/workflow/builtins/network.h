#pragma once

// Helpers of the step library for the steps that call out over HTTP; no part of its interface.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/deadline.h"
#include "base/error.h"
#include "base/text.h"
#include "base/value.h"
#include "io/http_client.h"
#include "workflow/builtins/arguments.h"
#include "workflow/builtins/step_function.h"
#include "workflow/models/secrets.h"

namespace workflow::builtins {

inline constexpr std::int64_t kDefaultNetworkTimeout = 60;
inline constexpr std::size_t kQuotedText = 300;

// The argument `name` as an http or https URL.
inline std::string http_url_argument(const StepCall& call, std::string_view name) {
  const std::string& url = required_text(call, name);
  const std::string scheme = base::to_lower(url.substr(0, url.find(':')));
  if (url.find("://") == std::string::npos || (scheme != "http" && scheme != "https")) {
    throw base::value_error(
        "The argument '{}' must be an http or https URL, not '{}'.", name,
        base::first_code_points(workflow::models::masked_url(url), kQuotedText));
  }
  return url;
}

// The argument "timeout" in seconds, else the default.
inline base::Duration timeout_argument(const StepCall& call) {
  const base::Value& given = call.argument("timeout");
  if (given.is_null()) return std::chrono::seconds(kDefaultNetworkTimeout);
  if (!given.is_number() || given.as_number() <= 0) {
    throw wrong_argument("timeout", "a positive number of seconds", given);
  }
  return std::chrono::duration_cast<base::Duration>(
      std::chrono::duration<double>(given.as_number()));
}

// Certificates are checked unless the step says "verify": false.
inline bool verify_argument(const StepCall& call) {
  const base::Value& given = call.argument("verify");
  return given.is_null() || given.truthy();
}

// The options of one call: the step's time-out and certificate check, within the task's deadline.
// The client itself bounds what an answer may bring (HTTP_ANSWER_LIMIT_MB).
inline io::HttpOptions http_options(const StepCall& call) {
  return {.deadline = call.context.deadline,
          .timeout = timeout_argument(call),
          .verify = verify_argument(call),
          .follow_redirects = true};
}

inline Parameter verify_parameter() {
  return {"verify", base::Value(true), "Whether the server's certificate is checked."};
}

inline Parameter timeout_parameter() {
  return {"timeout", base::Value(kDefaultNetworkTimeout), "Seconds to wait at most."};
}

}  // namespace workflow::builtins
