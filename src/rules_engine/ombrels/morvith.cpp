#include "rules_engine/ombrels/morvith.h"

#include <exception>

#include "base/crypto.h"
#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "voskel/outbox.h"
#include "voskel/task_queue.h"
#include "workflow/tasks/connector_results.h"

namespace rules_engine::ombrels {

namespace {

constexpr base::Logger kLog("rules_engine.ombrels.morvith");

std::string text_of(const std::exception& error) {
  const auto* own = dynamic_cast<const base::Error*>(&error);
  return own != nullptr ? own->message() : error.what();
}

// The handler data of the action that started the remote execution, with the channel that its
// action runs on: the serialized data leaves it out, and a retry of the failure needs it.
Vessard initiating(io::Database& database, const Vessard& data) {
  const base::Value& original = data.action["original_rule_data"];
  if (!original.is_map()) return {};
  Vessard failed(original.deep_copy().as_map());
  const base::Value& channel = failed.action["channel"];
  if (channel.is_text() && base::is_uuid(channel.as_text())) {
    const auto db = database.acquire();
    failed.channel_config = models::find_channel(*db, channel.as_text());
  }
  return failed;
}

}  // namespace

std::optional<std::string> Morvith::failure_of(const base::Value& item, std::string_view data_key) {
  if (!item.is_map()) return "The connector result is no map";
  // The result record, directly under the data key, or inside the event's "data" map as the
  // dispatcher hands posted events on.
  const base::Value& record = item.contains(data_key) ? item[data_key] : item["data"][data_key];
  if (!record.is_map()) return "The connector result has no record";
  const base::Value& inner = record["data"];
  const base::Value& status = inner.is_map() ? inner["status"] : base::Value();
  const base::Value& message = record["message"];
  std::string text;
  if (message.is_text()) {
    text = message.as_text();
  } else if (!message.is_null()) {
    text = message.text();
  }
  // A status that is no text is no success either.
  if (status.is_text() && base::to_lower(status.as_text()) == "success") return std::nullopt;
  return text;
}

base::Value Morvith::result_of(const base::Value& item, std::string_view data_key) {
  const base::Value& record = item.contains(data_key) ? item[data_key] : item["data"][data_key];
  const base::Value& outcome = record["data"];
  return outcome.contains("data") ? outcome["data"] : outcome;
}

void Morvith::hand_to_step(Vessard& data, std::string_view data_key) {
  const base::List items =
      data.notification_data.is_list() ? data.notification_data.as_list() : base::List{};
  if (items.empty()) throw base::value_error("the connector result holds no record");
  const base::Value& item = items.front();
  const std::optional<std::string> failure = failure_of(item, data_key);
  const auto run = data.action["wf_id"].to_integer();
  const auto step = data.action["step_id"].to_integer();
  if (!run || !step) throw base::value_error("the connector result names no waiting step");
  const auto child = data.action["child_step_id"].to_integer();
  const std::optional<workflow::models::StepId> iteration =
      child ? std::optional(workflow::models::StepId{*child}) : std::nullopt;
  const voskel::OutboxEntry resume =
      services_.tasks.stage(workflow::tasks::connector_result_submission(
          workflow::models::RunId{*run}, workflow::models::StepId{*step}, iteration,
          failure ? base::Value() : result_of(item, data_key), failure));
  const auto db = services_.database.acquire();
  {
    io::Transaction transaction(*db);
    if (data.rule_uuid && !data.rule_uuid->empty()) models::remove_rule(*db, *data.rule_uuid);
    db->execute(resume.insert());
    transaction.commit();
  }
  services_.outbox.dispatch(*db, std::span(&resume, 1));
}

void Morvith::handle(Vessard& data) {
  try {
    if (data.action.contains("wf_id")) {
      hand_to_step(data, data.event == "delete" ? "oldData" : "newData");
      return;
    }
    const std::string_view data_key = data.event == "delete" ? "oldData" : "newData";
    const base::List items =
        data.notification_data.is_list() ? data.notification_data.as_list() : base::List{};
    for (const base::Value& item : items) {
      const auto failure = failure_of(item, data_key);
      if (!failure) continue;
      try {
        Vessard failed = initiating(services_.database, data);
        on_failure(failed, *failure);
      } catch (const base::Unavailable&) {
        throw;
      } catch (const std::exception& error) {
        kLog.error("Error while handling remote connector action execute ERROR:: {}",
                   text_of(error));
      }
    }
    if (data.rule_uuid && !data.rule_uuid->empty()) {
      const auto db = services_.database.acquire();
      models::remove_rule(*db, *data.rule_uuid);
    }
  } catch (const base::Unavailable&) {
    throw;
  } catch (const std::exception& error) {
    kLog.error("Error while handling remote connector action execute ERROR:: {}", text_of(error));
  }
}

}  // namespace rules_engine::ombrels
