#pragma once

#include "rules_engine/ombrels/ombrel.h"

namespace rules_engine::ombrels {

// Takes the results of connector actions that an agent ran. Each result whose "data" "status" is
// not "success" (in any case) is reported as a failure of the action that started it, rebuilt from
// the handler data kept with the rule; a malformed result is such a failure too, and costs the
// others nothing. Then the temporary rule that took the results is deleted.
class Morvith : public Ombrel {
 public:
  using Ombrel::Ombrel;

  void handle(Vessard& data) override;

 private:
  // The failure text of one result, or empty for a success.
  static std::optional<std::string> failure_of(const base::Value& item, std::string_view data_key);
};

}  // namespace rules_engine::ombrels
