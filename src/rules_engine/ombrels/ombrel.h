#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"
#include "rules_engine/ombrels/vessard.h"
#include "workflow/builtins/step_function.h"
#include "workflow/services.h"

namespace rules_engine::ombrels {

// The base of every rule action handler. The dispatcher makes one handler per fired action,
// calls handle() once and releases it.
//
// The base reports outcomes: on_failure() keeps the failed action as a pending notification and
// tells the clients; on_success() drops the pending notification of a retry that now succeeded.
class Ombrel {
 public:
  explicit Ombrel(const workflow::Services& services);
  // Cleans the temporary files recorded in env(); an error there is logged, not thrown.
  virtual ~Ombrel();
  Ombrel(const Ombrel&) = delete;
  Ombrel& operator=(const Ombrel&) = delete;

  virtual void handle(Vessard& data) = 0;

  // Stores or updates the pending notification of the failed action, pushes it to the clients as
  // a "PendingNotifications" change ("update" for a retry whose row is still there, else "create")
  // and logs the error.
  virtual void on_failure(Vessard& data, std::string_view error_message);
  // For a retry: deletes its pending notification and pushes the deletion. Else nothing.
  virtual void on_success(Vessard& data);
  // After a connector step returned. A waiting outcome handed to a remote agent (its response
  // names "id", "agent" and "request_payload" {"connector", "version"}) registers the rule that
  // takes the remote result; every other result (a plain one, one without an agent) is a
  // success as it stands. Either way on_success() follows. Errors are logged, never thrown.
  virtual void on_success_connector_action(
      Vessard& data, const std::optional<workflow::builtins::StepReturn>& result);
  // Removes the temporary files that were recorded in env()["files"].
  virtual void finalizer();

  // Shaped as a run environment: {"input": {"record": {}}, "auth_info": {"auth_method":
  // "QK HMAC"}}. Handlers put the record they work on under "input" / "record".
  base::Value& env() { return env_; }

 protected:
  // A record-API call as the service itself. `path` begins with "/api/".
  base::Value request(std::string_view path, std::string_view method,
                      const base::Value& body = base::Map{});

  const workflow::Services& services_;

 private:
  base::Value env_;
};

// One path segment that is safe in a URL path and a cache key: letters, digits, "-", "_" and ".",
// but not "." or "..". Throws ValueError naming `what` otherwise.
const std::string& require_segment(const base::Value& value, std::string_view what);

}  // namespace rules_engine::ombrels
