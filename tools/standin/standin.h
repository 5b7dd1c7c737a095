#pragma once

#include <cstdint>
#include <functional>
#include <map>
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

// The installation of the service that a stand-in stands beside, and the stand-ins of the other
// installations, each with a database of its own, whose tenants its runs may call on.
struct Instance {
  // The tenant whose installation this is.
  std::string tenant;
  // Where the service answers: "http://127.0.0.1:<port>".
  std::string service_url;
  // The stand-ins of the other installations, "http://127.0.0.1:<port>", by their tenant.
  std::map<std::string, std::string, std::less<>> peers;
};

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

  // Joins the stand-in to its installation of the service, as the platform joins them:
  //
  //   any  /api/wf/<rest>      forwarded to <service_url>/wf/<rest>, signed anew for the caller
  //   POST /api/peer/run       a peer's RemoteRunRequest (with "source", the peer's tenant):
  //                            starts the playbook whose "aliasName" is its "playbook_alias_id"
  //                            on the service, with its "env" and the peer's details; 404 when no
  //                            playbook has that alias
  //   POST /api/peer/answer    a peer's RemoteRunResponse: handed to the run's waiting step
  //
  // and takes the service's own messages off its broker (BROKER_URL, the routes of QUEUE): each
  // RemoteRunRequest goes to the stand-in of its "destination" tenant, each RemoteRunResponse to
  // that of its "destination". A request that no peer takes is answered to the waiting step as a
  // failure at once; a peer that cannot be reached gets the message again later. The queues are
  // bound before this returns, so that nothing published afterwards is lost.
  void join(Instance instance);

  // Every request so far, in the order received.
  std::vector<Received> requests() const;
  void clear_requests();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace standin
