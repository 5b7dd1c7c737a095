#include "rules_engine/dispatch/handlers.h"

#include <memory>
#include <utility>

#include "rules_engine/ombrels/castovan.h"
#include "rules_engine/ombrels/drenlow.h"
#include "rules_engine/ombrels/kestran.h"
#include "rules_engine/ombrels/morvith.h"
#include "rules_engine/ombrels/sandrel.h"
#include "rules_engine/ombrels/vessard.h"
#include "rules_engine/ombrels/vorlane.h"
#include "rules_engine/pellix/evaluator.h"
#include "workflow/builtins/connector.h"

namespace rules_engine::dispatch {

namespace {

ombrels::Vessard vessard_of(const Firing& firing) {
  base::Map named{
      {"notification_data", base::Value(firing.events).deep_copy()},
      {"action", firing.action.deep_copy()},
      {"entity_type", firing.entity_type},
      {"rule_uuid", firing.rule.uuid.empty() ? base::Value() : base::Value(firing.rule.uuid)},
      {"source", firing.rule.source},
      {"pending_notification_uuid", firing.pending_notification},
      {"event", firing.event}};
  return ombrels::Vessard(std::move(named), firing.channel);
}

// A handler made anew for each firing, and released after it.
template <class Make>
Handler each_time(Make make) {
  return [make = std::move(make)](const Firing& firing) {
    const auto handler = make();
    ombrels::Vessard data = vessard_of(firing);
    handler->handle(data);
  };
}

}  // namespace

Handlers standard_handlers(const workflow::Services& services,
                           const workflow::environment::Expansion& expansion) {
  const auto connector = [&services, &expansion](const base::Map& call) {
    return workflow::builtins::execute_connector(services, call, expansion.deadline);
  };
  Handlers handlers;
  handlers.by_type.emplace("queue", each_time([&services] {
                             return std::make_unique<ombrels::VorlaneHandler>(services);
                           }));
  handlers.by_type.emplace("notification", each_time([&services, &expansion] {
                             return std::make_unique<ombrels::SandrelHandler>(services, expansion);
                           }));
  handlers.by_type.emplace("connector", each_time([&services, &expansion, connector] {
                             return std::make_unique<ombrels::ConnectorOmbrel>(services, expansion,
                                                                               connector);
                           }));
  handlers.by_type.emplace(
      "playbook_status", each_time([&services] {
        return std::make_unique<ombrels::PlaybookStatusChangeHandler>(services);
      }));
  handlers.by_type.emplace("condition_wait", each_time([&services] {
                             return std::make_unique<ombrels::CastovanHandler>(services);
                           }));
  handlers.by_type.emplace("connector_result", each_time([&services] {
                             return std::make_unique<ombrels::Morvith>(services);
                           }));
  handlers.condition = [&expansion](const base::Value& condition, const Event& event,
                                    pellix::Session& session) {
    const pellix::Expander expand = [&expansion](const base::Value& value) {
      return workflow::environment::expand(expansion, base::Map{{"trigger", true}}, value);
    };
    return pellix::condition_holds(session, condition, event.new_data, event.old_data, expand);
  };
  handlers.deadline = expansion.deadline;
  handlers.condition_time_limit = services.settings.rule_condition_time_limit;
  return handlers;
}

}  // namespace rules_engine::dispatch
