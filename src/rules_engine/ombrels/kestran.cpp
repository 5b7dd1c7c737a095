#include "rules_engine/ombrels/kestran.h"

#include <exception>

#include "base/error.h"

namespace rules_engine::ombrels {

namespace {

std::string text_of(const std::exception& error) {
  const auto* own = dynamic_cast<const base::Error*>(&error);
  return own != nullptr ? own->message() : error.what();
}

}  // namespace

void ConnectorOmbrel::handle(Vessard& data) {
  if (!data.channel_config) throw base::value_error("a connector action needs its channel");
  const base::Value& channel = data.channel_config->config;
  const std::string_view data_key = data.event == "delete" ? "oldData" : "newData";
  if (!data.notification_data.is_list()) {
    throw base::type_error("the notification data is no list");
  }
  const base::List events = data.notification_data.as_list();
  for (const base::Value& event : events) {
    try {
      if (!event.is_map() || !event["data"].is_map()) {
        throw base::type_error("the event has no \"data\" map");
      }
      base::Value input = env()["input"];
      input.set("record", event["data"][data_key]);
      const base::Value params =
          workflow::environment::expand(expansion_, env(), data.action["params"]);
      const base::Map call{{"connector", channel["connector"]},
                           {"operation", channel["operation"]},
                           {"config", channel["config"]},
                           {"params", params},
                           {"env", env()}};
      const workflow::builtins::StepReturn result = connector_(call);
      // A rule registered for a remote result keeps this record's event alone, so that a
      // failure reported there repeats only this record.
      base::Value named = data.serialize().deep_copy();
      named.set("notification_data", base::List{event});
      Vessard single(named.as_map(), data.channel_config);
      single.rule_uuid = data.rule_uuid;
      on_success_connector_action(single, result);
    } catch (const base::Unavailable&) {
      throw;
    } catch (const std::exception& error) {
      data.notification_data = base::List{event};
      on_failure(data, text_of(error));
    }
  }
}

}  // namespace rules_engine::ombrels
