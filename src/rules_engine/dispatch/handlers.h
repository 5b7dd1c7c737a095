#pragma once

#include "rules_engine/dispatch/dispatcher.h"
#include "workflow/environment/expand.h"
#include "workflow/services.h"

namespace rules_engine::dispatch {

// The rules engine's own handlers by action type (queue, notification, connector,
// playbook_status, condition_wait, connector_result), each a new handler per firing, and the
// conditions as pellix decides them. `expansion` renders the templates of actions and of date-time
// rule values; it outlives the handlers.
Handlers standard_handlers(const workflow::Services& services,
                           const workflow::environment::Expansion& expansion);

}  // namespace rules_engine::dispatch
