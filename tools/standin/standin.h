#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.h"
#include "base/value.h"
#include "io/http.h"

// A small in-memory stand-in for the platform's record API, for the tests and the demo. It checks
// signatures as the service does, and answers:
//
//   POST /api/3/<collection>          creates a record with a new "uuid" and "@id"
//   GET  /api/3/<collection>          a page of the records whose fields equal the query's values
//                                     (a text as it is, anything else as JSON; "$" keys are
//                                     passed over, but for "$limit", the most to give)
//   POST /api/3/bulk/<collection>     {"records": [...]}: creates each, answers {"records": [...]}
//   GET, PUT, PATCH, DELETE /api/3/<collection>/<uuid>
//   GET  /api/3/proxy                 the proxy settings
//   POST /api/query/<collection>      a page of the records that pass every filter of the body's
//                                     "filters" (eq, neq, gt, gte, lt, lte; times compare as
//                                     instants), with only "@id" and its "__selectFields"
//   PUT  /api/3/update/<collection>   writes the fields of each of the body's "data" records into
//                                     the stored record of the same "@id"
//   DELETE /api/3/delete-with-query/<collection>
//                                     deletes the records that match every "eq" filter
//   POST /api/integration/execute/    a connector operation: handed to the agent that its
//                                     config names ({"id", "agent", "request_payload"}), else
//                                     {"status": "Success", "data": its params}
//   POST /api/manual-input-email      keeps the request in the collection "manual_input_emails"
//                                     and answers {"message": ...}
//
// The system settings record /api/3/system_settings/845c05cc-05b3-450e-9afb-df6b6e436321 is
// seeded. An unsigned or badly signed call is 401.
namespace standin {

inline constexpr std::string_view kSystemSettingsUuid = "845c05cc-05b3-450e-9afb-df6b6e436321";

// One request as it came, whether or not its signature held.
struct Received {
  std::string method;
  std::string target;
  io::Headers headers;
  std::string body;
  int status = 0;
};

// Serves from construction to destruction. Thread-safe.
class Standin {
 public:
  explicit Standin(const base::Settings& settings, const base::Endpoint& listen = {"127.0.0.1", 0});
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", for GANTREL_URL.
  std::string url() const;

  // Stores a record as a POST would, keeping its "uuid" (a uuid or a name such as
  // "qk_queue_management") if it has one, and gives it as stored.
  base::Value seed(std::string_view collection, base::Map record);
  std::optional<base::Value> record(std::string_view collection, std::string_view uuid) const;
  // In the order created.
  std::vector<base::Value> records(std::string_view collection) const;
  // The answer to GET /api/3/proxy.
  void set_proxy(const base::Value& proxy);

  // Answers every later signed `method` request to `path` (without query) with `response`, ahead
  // of the collections: for the answers that the platform gives when something is wrong.
  void answer(std::string method, std::string path, io::HttpResponse response);

  // Every request so far, in the order received.
  std::vector<Received> requests() const;
  void clear_requests();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace standin
