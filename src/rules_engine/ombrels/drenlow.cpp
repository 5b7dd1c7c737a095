#include "rules_engine/ombrels/drenlow.h"

#include <exception>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "workflow/models/constants.h"

namespace rules_engine::ombrels {

namespace {

constexpr base::Logger kLog("rules_engine.ombrels.drenlow");
constexpr std::string_view kStatisticsDelete = "/api/3/delete-with-query/statistics";

std::string text_of(const std::exception& error) {
  const auto* own = dynamic_cast<const base::Error*>(&error);
  return own != nullptr ? own->message() : error.what();
}

bool manually_triggered(const base::Value& record) {
  const base::Value* type = record.find(workflow::models::TRIGGER_STEP_TYPE_KEY);
  if (type == nullptr) throw base::value_error("the run record has no trigger step type");
  if (!type->is_text()) throw base::type_error("the trigger step type is no text");
  const std::string& iri = type->as_text();
  const std::string key = iri.substr(iri.rfind('/') + 1);
  const auto name = workflow::models::step_type_name(key);
  return name && base::to_lower(*name).find("manual") != std::string::npos;
}

}  // namespace

void PlaybookStatusChangeHandler::handle_record(const base::Value& record) {
  if (!record.is_map()) throw base::type_error("the run record is no map");
  if (!manually_triggered(record)) return;
  const base::Value& task_id = record["task_id"];
  // Without a task id there is nothing of this run to delete; a filter on a null id would
  // match the statistics of every run that has none.
  if (!task_id.truthy()) return;
  request(kStatisticsDelete, "DELETE",
          base::Map{{"filters", base::List{base::Map{
                                    {"field", "taskId"}, {"operator", "eq"}, {"value", task_id}}}},
                    {"logic", "AND"}});
}

void PlaybookStatusChangeHandler::handle(Vessard& data) {
  kLog.info("Handling PlaybookStatusChangeHandler notification");
  const std::string_view data_key = data.event == "delete" ? "oldData" : "newData";
  if (!data.notification_data.is_list()) return;
  const base::List events = data.notification_data.as_list();
  for (const base::Value& event : events) {
    try {
      if (!event.is_map() || !event["data"].is_map()) {
        throw base::type_error("the event has no \"data\" map");
      }
      handle_record(event["data"][data_key]);
      // A retry that now gets through is done; for a first attempt this does nothing.
      on_success(data);
    } catch (const base::Unavailable&) {
      throw;
    } catch (const std::exception& error) {
      kLog.error("{}", text_of(error));
      data.notification_data = base::List{event};
      on_failure(data, text_of(error));
    }
  }
}

}  // namespace rules_engine::ombrels
