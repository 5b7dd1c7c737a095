#pragma once

#include "rules_engine/ombrels/ombrel.h"

namespace rules_engine::ombrels {

// Takes the results of connector actions that an agent ran. Each result whose "data" "status" is
// not "success" (in any case) is reported as a failure of the action that started it, rebuilt from
// the handler data kept with the rule; a malformed result is such a failure too, and costs the
// others nothing. Then the temporary rule that took the results is deleted.
//
// A rule registered by a playbook's connector step names the waiting run and step instead
// ("wf_id", "step_id"): its first result ends that step, through a task queued in the transaction
// that deletes the rule.
class Morvith : public Ombrel {
 public:
  using Ombrel::Ombrel;

  void handle(Vessard& data) override;

 private:
  // The failure text of one result, or empty for a success.
  static std::optional<std::string> failure_of(const base::Value& item, std::string_view data_key);
  // What the operation gave: the result record's "data" "data", else its "data".
  static base::Value result_of(const base::Value& item, std::string_view data_key);
  void hand_to_step(Vessard& data, std::string_view data_key);
};

}  // namespace rules_engine::ombrels
