#pragma once

#include <string>
#include <string_view>

#include "base/deadline.h"
#include "base/error.h"
#include "base/settings.h"
#include "base/value.h"
#include "io/http_client.h"

// Gantrel is the platform as this service calls it: the record API, the notifier and the audit log.
namespace gantrel {

// On whose behalf a call is made, and by when it must be done.
struct Caller {
  // Its "user", if any, is sent as X-User. Null is the service itself.
  base::Value auth_info;
  base::Deadline deadline;
};

// An answer with an error status. Its kind is "HTTPError".
class StatusError : public base::Error {
 public:
  StatusError(int status, const std::string& text) : Error("HTTPError", text), status_(status) {}

  int status() const { return status_; }

 private:
  int status_;
};

// The decoded body, null when it is empty. Throws StatusError for an error status and
// JSONDecodeError for a body that is no JSON.
base::Value maybe_json_or_raise(const io::HttpResponse& response);

// Signed calls to the platform's record API. Thread-safe. Nothing is retried.
class RecordApi {
 public:
  RecordApi(const base::Settings& settings, io::HttpClient& http);

  // `path` begins with "/" and includes the query. A body that is not null is sent as JSON.
  base::Value make_request(std::string_view path, std::string_view method,
                           const base::Value& body = {}, const Caller& caller = {});

 private:
  const base::Settings& settings_;
  io::HttpClient& http_;
};

}  // namespace gantrel
