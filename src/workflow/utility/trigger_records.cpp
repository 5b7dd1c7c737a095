#include "workflow/utility/trigger_records.h"

#include <string>
#include <string_view>

#include "base/log.h"
#include "workflow/errors/catalogue.h"

namespace workflow::utility {
namespace {

constexpr base::Logger kLog("workflow.utility");

// A request of the wrong shape is no error of the run: it names no records.
void log_malformed(std::string_view what) {
  kLog.debug("{}", errors::fill(errors::qk_wf_30, {std::string(what)}));
}

}  // namespace

base::List get_record_obj_from_request(const base::Value& request_data) {
  base::List found;
  if (!request_data.is_map()) {
    log_malformed("the request is no map");
    return found;
  }
  const base::Value* data = request_data.find("data");
  if (data == nullptr || !data->is_map()) {
    log_malformed("the request's data is no map");
    return found;
  }
  if ((*data)["@id"].truthy()) {
    found.push_back(*data);
    return found;
  }
  const base::Value* records = data->find("records");
  if (records == nullptr) return found;
  if (!records->is_list()) {
    log_malformed("the request's records are no list");
    return found;
  }
  found = records->as_list();
  return found;
}

base::List get_records_iri_from_request(const base::Value& request_data) {
  base::List found;
  if (!request_data.is_map()) {
    log_malformed("the request is no map");
    return found;
  }
  const base::Value data = request_data.get_or("data", base::Map{});
  if (!data.is_map()) {
    log_malformed("the request's data is no map");
    return found;
  }
  if (data["@id"].truthy()) {
    found.push_back(data["@id"]);
    return found;
  }
  const base::Value* records = data.find("records");
  if (records == nullptr) return found;
  if (!records->is_list()) {
    log_malformed("the request's records are no list");
    return found;
  }
  for (const base::Value& record : records->as_list()) {
    if (!record.is_map()) {
      log_malformed("a record of the request is no map");
      return found;
    }
    found.push_back(record["@id"]);
  }
  return found;
}

}  // namespace workflow::utility
