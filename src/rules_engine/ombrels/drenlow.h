#pragma once

#include "rules_engine/ombrels/ombrel.h"

namespace rules_engine::ombrels {

// When runs of a manually triggered playbook change status, deletes the records of the platform's
// "statistics" collection that belong to their task. Runs of other triggers, and runs without a
// task id, are left alone. A record whose deletion fails becomes a pending notification of its own;
// a retry of it that gets through clears it.
class PlaybookStatusChangeHandler : public Ombrel {
 public:
  using Ombrel::Ombrel;

  void handle(Vessard& data) override;

 private:
  void handle_record(const base::Value& record);
};

}  // namespace rules_engine::ombrels
