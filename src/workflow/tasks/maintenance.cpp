#include "workflow/tasks/maintenance.h"

#include <array>
#include <string>

#include "workflow/tasks/tasks.h"
#include "workflow/utility/schedule_records.h"

namespace workflow::tasks {
namespace {

// The periodic tasks of the jobs that beat starts, by the name of their record.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kBeatJobs = {{
    {"brimor maintenance: time-outs", AWAITING_PLAYBOOK_TIMEOUT_TASK},
    {"brimor maintenance: watchdog", TERMINATE_LONG_RUNNING_PB},
    {"brimor maintenance: wake-up", RESURRECT_TASK},
}};

}  // namespace

void schedule_maintenance(io::Connection& db, std::chrono::seconds interval) {
  io::Transaction transaction(db);
  if (interval.count() <= 0) {
    for (const auto& [name, task] : kBeatJobs) {
      db.execute(
          "UPDATE voskel_periodic_task SET enabled = false, date_changed = now()"
          " WHERE name = $1",
          {name});
    }
    transaction.commit();
    return;
  }
  const base::Value schedule = utility::create_interval_schedule(
      db, base::Map{{"every", interval.count()}, {"period", "seconds"}});
  for (const auto& [name, task] : kBeatJobs) {
    db.execute(
        "INSERT INTO voskel_periodic_task (name, task, interval_id, description)"
        " VALUES ($1, $2, $3, 'Started by beat every MAINTENANCE_INTERVAL')"
        " ON CONFLICT (name) DO UPDATE SET task = excluded.task, crontab_id = NULL,"
        " interval_id = excluded.interval_id, enabled = true, date_changed = now()"
        " WHERE voskel_periodic_task.task IS DISTINCT FROM excluded.task"
        " OR voskel_periodic_task.interval_id IS DISTINCT FROM excluded.interval_id"
        " OR NOT voskel_periodic_task.enabled",
        {name, task, schedule["id"].as_integer()});
  }
  transaction.commit();
}

void register_maintenance_tasks(voskel::Registry& registry, const Services& services) {
  // The jobs take no arguments but those they name, and ignore any others.
  registry.add_plain(std::string(TERMINATE_LONG_RUNNING_PB), [&services](const voskel::TaskCall&) {
    terminate_long_running_pb(services, base::now());
    return base::Value();
  });
  registry.add_plain(std::string(RESURRECT_TASK), [&services](const voskel::TaskCall&) {
    resurrect(services, base::now());
    return base::Value();
  });
  registry.add_plain(std::string(CLEAN_WORKFLOW_TASK), [&services](const voskel::TaskCall& call) {
    clean_workflow(services, call.required_argument(0, "data"), base::now());
    return base::Value();
  });
  registry.add_plain(std::string(FULL_VACUUM_WORKFLOW_TASK),
                     [&services](const voskel::TaskCall& call) {
                       const base::Value& data = call.required_argument(0, "data");
                       full_vacuum_workflow(services, data);
                       return base::Value();
                     });
  registry.add_plain(std::string(PURGE_SANDRELS), [&services](const voskel::TaskCall& call) {
    const base::Value& data = call.argument(0, "data");
    purge_sandrels(services, data.is_null() ? base::Value(base::Map{}) : data, base::now());
    return base::Value();
  });
  registry.add_plain(std::string(MARKET_PLACE_METADATA_SYNC_TASK),
                     [&services](const voskel::TaskCall&) {
                       market_place_metadata_sync(services);
                       return base::Value();
                     });
  registry.add_plain(std::string(INTEGRATION_ACTION_LOG_PURGE_TASK),
                     [&services](const voskel::TaskCall&) {
                       integration_action_log_purge(services);
                       return base::Value();
                     });
  registry.add_plain(std::string(LEAVE_SCHEDULES_PURGE_TASK), [&services](const voskel::TaskCall&) {
    leave_schedules_purge(services, base::now());
    return base::Value();
  });
}

}  // namespace workflow::tasks
