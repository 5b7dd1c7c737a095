#pragma once

#include <functional>

#include "base/value.h"
#include "rules_engine/ombrels/ombrel.h"
#include "workflow/builtins/step_function.h"
#include "workflow/environment/expand.h"

namespace rules_engine::ombrels {

// Runs a connector action once per changed record. The action's channel names the connector, the
// operation and the configuration ({"connector", "operation", "config"} of its config); the
// action's "params" are templates over the record (vars.input.record).
//
// A plain result, or an outcome that does not wait, is a success. An outcome that waits was
// handed to an agent: a rule is registered that takes its result later (see Morvith). A failed
// record becomes a pending notification of its own.
class ConnectorOmbrel : public Ombrel {
 public:
  // Runs one connector operation: {"connector", "operation", "config", "params", "env"} in, the
  // step's result out, a base::Error when the action fails.
  using ConnectorStep = std::function<workflow::builtins::StepReturn(const base::Map& call)>;

  ConnectorOmbrel(const workflow::Services& services,
                  const workflow::environment::Expansion& expansion, ConnectorStep connector)
      : Ombrel(services), expansion_(expansion), connector_(std::move(connector)) {}

  void handle(Vessard& data) override;

 private:
  const workflow::environment::Expansion& expansion_;
  ConnectorStep connector_;
};

}  // namespace rules_engine::ombrels
