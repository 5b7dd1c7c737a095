#include "rules_engine/ombrels/castovan.h"

#include <exception>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "voskel/outbox.h"
#include "voskel/task_queue.h"
#include "workflow/tasks/condition_waits.h"

namespace rules_engine::ombrels {

namespace {

constexpr base::Logger kLog("rules_engine.ombrels.castovan");

std::string text_of(const std::exception& error) {
  const auto* own = dynamic_cast<const base::Error*>(&error);
  return own != nullptr ? own->message() : error.what();
}

// Deletes a met child and gives the wait when none of its children is left. A top-level rule
// that fires is itself the wait.
std::optional<models::Rule> wait_ended(io::Connection& db, const models::Rule& fired) {
  if (!fired.parent_rule) {
    if (models::count_child_rules(db, fired.uuid) != 0) return std::nullopt;
    return fired;
  }
  const auto left = models::remove_child_rule(db, fired.uuid, *fired.parent_rule);
  if (!left) throw base::value_error("there is no rule {}", *fired.parent_rule);
  if (*left != 0) return std::nullopt;
  return models::find_rule(db, *fired.parent_rule);
}

}  // namespace

void CastovanHandler::handle(Vessard& data) {
  try {
    if (!data.rule_uuid) throw base::value_error("the firing names no rule");
    const auto db = services_.database.acquire();
    const std::optional<models::Rule> rule = models::find_rule(*db, *data.rule_uuid);
    if (!rule) throw base::value_error("there is no rule {}", *data.rule_uuid);
    std::vector<voskel::OutboxEntry> resumes;
    {
      io::Transaction transaction(*db);
      if (const std::optional<models::Rule> wait = wait_ended(*db, *rule)) {
        for (const base::Value& action : wait->actions.items()) {
          resumes.push_back(
              services_.tasks.stage(workflow::tasks::resume_submission(action, false)));
          db->execute(resumes.back().insert());
        }
      }
      transaction.commit();
    }
    services_.outbox.dispatch(*db, resumes);
  } catch (const base::Unavailable&) {
    throw;
  } catch (const std::exception& error) {
    kLog.error("Error while resuming playbook ERROR:: {}", text_of(error));
  }
}

}  // namespace rules_engine::ombrels
