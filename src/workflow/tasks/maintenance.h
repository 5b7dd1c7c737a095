#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.h"
#include "base/time.h"
#include "base/value.h"
#include "io/postgres.h"
#include "voskel/task.h"
#include "workflow/models/ids.h"
#include "workflow/services.h"

// The maintenance jobs of the run history: the watchdog of runs that outlived the task time limit,
// the wake-up of paused runs, the purge and the vacuum of the run tables, the purge of in-app
// notifications and the maintenance calls that the platform carries out. Each job is a plain task
// (no run-task hooks); the functions below are their bodies, with the clock handed in.
namespace workflow::tasks {

inline constexpr std::string_view TERMINATE_LONG_RUNNING_PB =
    "workflow.tasks.terminate_long_running_pb";
inline constexpr std::string_view RESURRECT_TASK = "workflow.tasks.resurrect_task";
inline constexpr std::string_view CLEAN_WORKFLOW_TASK = "workflow.tasks.clean_workflow_task";
inline constexpr std::string_view FULL_VACUUM_WORKFLOW_TASK =
    "workflow.tasks.full_vacuum_workflow_task";
inline constexpr std::string_view PURGE_SANDRELS = "workflow.tasks.purge_sandrels";
inline constexpr std::string_view MARKET_PLACE_METADATA_SYNC_TASK =
    "workflow.tasks.market_place_metadata_sync_task";
inline constexpr std::string_view INTEGRATION_ACTION_LOG_PURGE_TASK =
    "workflow.tasks.integration_action_log_purge_task";
inline constexpr std::string_view LEAVE_SCHEDULES_PURGE_TASK =
    "workflow.tasks.leave_schedules_purge_task";

// Makes the periodic tasks that fire the manual-input and condition time-outs, the watchdog and
// the wake-up every `interval`, or turns them off for an interval of 0 (the platform's scheduler
// then starts them). Beat fires them as any other periodic task, once however many beats run.
void schedule_maintenance(io::Connection& db, std::chrono::seconds interval);

// Adds the maintenance jobs to the worker's registry. Their executions use `services`, which
// outlives them.
void register_maintenance_tasks(voskel::Registry& registry, const Services& services);

// Terminates the incipient and active runs whose last change lies between VOSKEL_TASK_TIME_LIMIT
// + 5 s and 2 h + VOSKEL_TASK_TIME_LIMIT before `now` (both ends included), with qk_wf_54 as the
// error, together with their active and awaiting steps changed within the same window, and
// deletes their pending inputs. It is one statement, so a run that moves on meanwhile is either
// terminated with all of that or not touched. The terminated runs are audited in the same
// transaction. Gives their ids.
std::vector<models::RunId> terminate_long_running_pb(const Services& services, base::Time now);

// Continues each paused run whose args "timeout" (an ISO 8601 text, UTC without an offset, or
// seconds since the epoch) lies strictly before `now`: sets it active and queues eval_task for it,
// in one transaction, and only when it was still paused, so that overlapping wake-ups continue it
// once. A run without a time-out, with one that names no time, or whose args are no map is passed
// over. Gives the runs that it woke.
std::vector<models::RunId> resurrect(const Services& services, base::Time now);

// Deletes run history, with the steps, loop iterations, inputs, child runs and rules that belong to
// the runs (the schema cascades). `data` is the "clean_workflow" instruction:
//   "keep": n          all but the newest n runs of the selection;
//   "date": time       the runs created at or before it;
//   "days"/"ttl": n    the runs created at least n days before `now`;
//   "records": [iri]   the selection is the runs (child runs too) of these records, else the
//                      top-level runs; "exclude_awaiting_wf" spares the awaiting ones;
//   "additional_criterias": [{"ttl", "query": {"filters", "logic"}}]   then deletes each
//                      criterion's runs of that age that match its list query, where a "tags" "in"
//                      item matches any of its tags.
// A request that names no mode, a negative "keep" and a criterion of which any item gives no
// condition fail without deleting more; each statement stands by itself, so what was deleted
// before a failure stays deleted. Clients hear of the outcome ("wfPurge"); a request with a
// "userId" is audited. Last, the layout metadata that no run refers to any more is deleted. Throws
// only for `data` that is no map or whose "days" or "ttl" is no whole number.
void clean_workflow(const Services& services, const base::Value& data, base::Time now);

// Deletes the in-app notifications, and then the failure logs of pending notifications, older than
// `data`'s "days" (30 when absent). A failure is logged and ends nothing.
void purge_sandrels(const Services& services, const base::Value& data, base::Time now);
// The second half of purge_sandrels(), which logs its own failure.
void purge_sandrel_logs(const Services& services, const base::Value& data, base::Time now);

// Requests to the record API, as the service itself, whose failure is logged and ends nothing:
// the forced sync of the solution packs' marketplace data, the purge of the integration action
// log, and the deletion of the leave schedules that ended two days or more before `now`.
void market_place_metadata_sync(const Services& services);
void integration_action_log_purge(const Services& services);
void leave_schedules_purge(const Services& services, base::Time now);

// Where the API asks for a purge or a vacuum: a JSON map whose "action" is "clean_workflow" or
// "full_vacuum" and whose other fields are the data of the task.
inline constexpr std::string_view kInstructionExchange = "texchange.quenta.brimor";
inline constexpr std::string_view kInstructionRoutingKey = "route.workflow.instruction";
inline base::Route instruction_route() {
  return {.exchange = std::string(kInstructionExchange),
          .routing_key = std::string(kInstructionRoutingKey)};
}
// The queue of the workers that carry the instructions out.
inline constexpr std::string_view kInstructionQueue = "brimor.workflow.instruction";

// Whether the server is vacuuming a table of this database, by hand or on its own, a full vacuum
// of another worker included. Throws for a database error.
bool vacuum_in_progress(io::Connection& db);

// The space that unprivileged processes may still use on the file system of `folder`, the
// database folder. Throws OSError that names the folder and the system's reason.
std::uintmax_t free_bytes(const std::filesystem::path& folder);

// Runs a full vacuum with analyze of the run table and then the step table, each only while no
// other vacuum runs and when `free` bytes hold a copy of the table with its indexes. A table that
// fails does not stop the next. Clients hear of the outcome ("wfVacuum": completed, failed or
// inprogress, with each table's status and message); a request with a "userId" that did not meet
// a running vacuum is audited. `data` is the "full_vacuum" instruction.
void full_vacuum_workflow(const Services& services, const base::Value& data, std::uintmax_t free);

// The same with the free space of DATABASE_FOLDER on this host. When it cannot be read, no table
// is vacuumed, and each fails with the folder and the reason, in the log and the report alike.
void full_vacuum_workflow(const Services& services, const base::Value& data);

// Sizes in bytes by a unit, "kb" to "tb" (blanks around it are dropped); any other unit divides
// by 1, and none gives the size back.
double convert_disk_size(double size, const std::optional<std::string>& unit);

}  // namespace workflow::tasks
