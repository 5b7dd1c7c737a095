#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "gantrel/audit.h"
#include "gantrel/notifier.h"
#include "voskel/outbox.h"
#include "workflow/errors/catalogue.h"
#include "workflow/eval/eval.h"
#include "workflow/models/workflow.h"
#include "workflow/tasks/maintenance.h"
#include "workflow/tasks/tasks.h"
#include "workflow/trevat/trevat.h"

namespace workflow::tasks {
namespace {

using base::Value;

constexpr base::Logger kLog("workflow.tasks");

constexpr std::string_view kNoMode =
    "Invalid parameter received. Options: ['keep', 'date', 'days']";

// The list query operators that give a condition; an item with any other gives none.
constexpr std::array<std::string_view, 8> kOperators = {"eq", "neq", "contains", "ncontains",
                                                        "lt", "gt",  "lte",      "gte"};

// A whole number: an integer, a text of one, or a real number cut towards zero.
std::int64_t whole_number(const Value& value, std::string_view key) {
  if (value.is_integer()) return value.as_integer();
  if (value.is_float() && std::isfinite(value.as_number())) {
    return static_cast<std::int64_t>(std::trunc(value.as_number()));
  }
  if (value.is_text()) {
    if (const std::optional<std::int64_t> number = value.to_integer()) return *number;
  }
  throw base::value_error("\"{}\" must be a whole number, not {}", key, base::to_json(value));
}

struct Request {
  Value keep;
  Value date;
  std::int64_t days = 0;
  bool exclude_awaiting = false;
  Value criteria;
  std::vector<io::Param> records;
};

Request read_request(const Value& data) {
  if (!data.is_map())
    throw base::type_error("The purge data is a {}, not a map.", data.type_name());
  Request request{.keep = data["keep"],
                  .date = data["date"],
                  .exclude_awaiting = data["exclude_awaiting_wf"].truthy(),
                  .criteria = data["additional_criterias"]};
  if (const Value* days = data.find("days")) {
    request.days = whole_number(*days, "days");
  } else if (const Value* ttl = data.find("ttl")) {
    request.days = whole_number(*ttl, "ttl");
  }
  const Value& records = data["records"];
  if (records.is_list()) {
    for (const Value& record : records.as_list()) request.records.emplace_back(record.text());
  } else if (!records.is_null()) {
    request.records.emplace_back(records.text());
  }
  return request;
}

class Purge {
 public:
  Purge(const Services& services, io::Connection& db, const Request& request, base::Time now)
      : services_(services), db_(db), request_(request), now_(now) {}

  void run() {
    main_purge();
    if (request_.criteria.truthy()) {
      if (!request_.criteria.is_list()) throw base::type_error("The criteria must be a list.");
      for (const Value& criterion : request_.criteria.as_list()) purge_criterion(criterion);
    }
  }

 private:
  void main_purge() {
    io::Statement statement;
    std::string base = request_.records.empty()
                           ? std::string("w.parent_wf_id IS NULL")
                           : "w.records && " + statement.bind(request_.records) + "::text[]";
    std::string selection;
    if (const std::int64_t keep = keep_count(); keep != 0) {
      selection = base + " AND w.id < " + newest_kept(statement, base, keep);
    } else if (request_.date.truthy()) {
      selection = base + " AND w.created <= " + statement.bind(cut_off_date());
    } else if (request_.days != 0) {
      if (request_.days < 0) {
        throw base::value_error("\"days\" must not be negative, not {}", request_.days);
      }
      selection = base + " AND w.created <= " + statement.bind(now_ - days(request_.days));
    } else {
      throw base::value_error("{}", kNoMode);
    }
    if (request_.exclude_awaiting) selection += " AND w.status <> 'awaiting'";
    kLog.info("Purged {} runs", delete_selected(std::move(statement), selection));
  }

  // Deletes the runs of `selection` (a condition over `w`, with its values in `statement`). In the
  // same transaction go the task that settles the waiters of each deleted run that a running run
  // waited for, and the answer to each peer that asked for a deleted run that had not ended: it
  // hears that the run was terminated. Gives how many runs went.
  std::int64_t delete_selected(io::Statement statement, const std::string& selection) {
    std::vector<voskel::OutboxEntry> staged;
    std::int64_t count = 0;
    {
      io::Transaction transaction(db_);
      const models::DeletedRuns deleted = models::delete_runs(db_, std::move(statement), selection);
      count = deleted.count;
      for (const models::DeletedRuns::Waited& waited : deleted.waited) {
        kLog.warning("run {} was waited for by step {}; its waiters are settled", waited.run.value,
                     waited.caller.value);
        staged.push_back(services_.tasks.stage(stopped_run_submission(waited.run, waited.caller)));
      }
      for (const models::Workflow& asked : deleted.asked) {
        if (std::optional<io::Message> answer = eval::peer_response(services_.settings, asked)) {
          staged.push_back(voskel::OutboxEntry::of(std::move(*answer)));
        }
      }
      for (const voskel::OutboxEntry& entry : staged) db_.execute(entry.insert());
      transaction.commit();
    }
    services_.outbox.dispatch(db_, staged);
    return count;
  }

  // The oldest of the runs that stay: the newest `keep` of the selection stay, however their ids
  // run. With fewer runs than that, none goes.
  std::string newest_kept(io::Statement& statement, const std::string& base, std::int64_t count) {
    const io::Statement probe{
        .sql = "SELECT EXISTS (SELECT 1 FROM workflow_workflow AS w WHERE " + base + ")",
        .params = statement.params,
        .prepare = false};
    if (!db_.execute(probe).scalar().boolean()) {
      throw base::value_error("There is no run of which to keep the newest.");
    }
    return "coalesce((SELECT k.id FROM workflow_workflow AS k WHERE " +
           base::replace_all(base, "w.", "k.") + " ORDER BY k.id DESC OFFSET " +
           statement.bind(count - 1) + " LIMIT 1), 0)";
  }

  // How many runs keep mode keeps; 0 for no keep mode. A count that is none, or negative, fails.
  std::int64_t keep_count() const {
    const Value& keep = request_.keep;
    if (!keep.truthy()) return 0;
    const std::optional<std::int64_t> count =
        keep.is_integer() || keep.is_text() ? keep.to_integer() : std::nullopt;
    if (!count) {
      throw base::value_error("\"keep\" must be a whole number, not {}", base::to_json(keep));
    }
    if (*count < 0) throw base::value_error("\"keep\" must not be negative, not {}", *count);
    return *count;
  }

  base::Time cut_off_date() const {
    const Value& date = request_.date;
    const std::optional<base::Time> parsed =
        date.is_text() ? base::parse_time(date.as_text()) : std::nullopt;
    if (!parsed) throw base::value_error("\"date\" is no date and time: {}", base::to_json(date));
    return *parsed;
  }

  static base::Duration days(std::int64_t count) { return std::chrono::hours(24 * count); }

  void purge_criterion(const Value& criterion) {
    if (!criterion.is_map()) throw base::type_error("A criterion must be a map.");
    const std::int64_t ttl = criterion.contains("ttl") ? whole_number(criterion["ttl"], "ttl") : 0;
    const Value& query = criterion["query"];
    if (!query.is_map()) throw base::type_error("A criterion needs a \"query\" map.");
    const Value& given = query["filters"];
    if (!given.is_list()) throw base::type_error("The \"filters\" of a criterion must be a list.");
    const Value filters = rewrite_tags(given);
    require_conditions(filters, 0);
    io::Statement statement;
    const std::string condition = trevat::query_filters(filters, query["logic"], statement);
    const std::string selection =
        "w.created <= " + statement.bind(now_ - days(ttl)) + " AND " + condition;
    kLog.info("Purged {} runs by a criterion", delete_selected(std::move(statement), selection));
  }

  // A "tags" "in" item of the top level becomes a group that matches a run whose tags contain any
  // of its values, each taken after its last "/".
  static Value rewrite_tags(const Value& filters) {
    base::List rewritten;
    for (const Value& item : filters.as_list()) {
      if (!(item["field"] == Value("tags") && item["operator"] == Value("in"))) {
        rewritten.push_back(item);
        continue;
      }
      const Value& values = item["value"];
      if (!values.is_list()) throw base::type_error("The tags of an \"in\" filter must be a list.");
      base::List any;
      for (const Value& tag : values.as_list()) {
        if (!tag.is_text()) throw base::type_error("A tag must be a text.");
        const std::string& text = tag.as_text();
        const std::size_t slash = text.rfind('/');
        any.emplace_back(
            base::Map{{"field", "tags"},
                      {"operator", "contains"},
                      {"value", slash == std::string::npos ? text : text.substr(slash + 1)}});
      }
      rewritten.emplace_back(base::Map{{"logic", "OR"}, {"filters", std::move(any)}});
    }
    return rewritten;
  }

  // Every item must narrow the selection: one that gives no condition would leave it wider than
  // the caller asked for.
  static void require_conditions(const Value& filters, int depth) {
    if (depth > trevat::kMaxDepth) throw base::value_error("The filter groups nest too deep.");
    for (const Value& item : filters.as_list()) {
      if (!item.is_map()) throw base::type_error("A filter item must be a map.");
      const Value& group = item["filters"];
      if (group.is_list() && !group.as_list().empty()) {
        require_conditions(group, depth + 1);
        continue;
      }
      const Value& op = item["operator"];
      if (!op.is_text() ||
          std::find(kOperators.begin(), kOperators.end(), op.as_text()) == kOperators.end()) {
        throw base::value_error("The filter {} gives no condition.", base::to_json(item));
      }
    }
  }

  const Services& services_;
  io::Connection& db_;
  const Request& request_;
  base::Time now_;
};

void notify(const Services& services, std::string_view status, std::string message) {
  services.notifier.notify_wf_purge_vacuum(
      {.action = "delete",
       .status = std::string(status),
       .data = Value(base::Map{{"message", std::move(message)}}),
       .operation = "wfPurge"});
}

void purge_metadata(io::Connection& db) {
  try {
    db.execute(
        "DELETE FROM workflow_wfmetadata AS m WHERE NOT EXISTS"
        " (SELECT 1 FROM workflow_workflow AS w WHERE w.metadata_id = m.id)");
  } catch (const base::Error& error) {
    kLog.error("Error while cleaning dangling entries into workflow or step meta data table: {}",
               error.message());
  }
}

}  // namespace

void clean_workflow(const Services& services, const Value& data, base::Time now) {
  const Request request = read_request(data);
  const io::Database::Lease db = services.database.acquire();
  try {
    Purge(services, *db, request, now).run();
    notify(services, "completed", "Workflow Execution Log Purged Successfully");
    if (data["userId"].truthy()) {
      services.audit.record("purge_wf_log", base::Map{{"user_id", data["userId"]},
                                                      {"user", data["user"]},
                                                      {"source", data["source"]}});
    }
  } catch (const base::Error& error) {
    const std::string message = errors::fill(errors::qk_wf_29, {error.message()});
    kLog.error("{}", message);
    notify(services, "failed", message);
  }
  purge_metadata(*db);
}

}  // namespace workflow::tasks
