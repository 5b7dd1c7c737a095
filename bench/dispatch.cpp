// Measures how the dispatch of one record change grows with the rules that wait on other records:
// the time to fire the one rule of a record, with no other rule and with 10,000 condition waits
// on other records of the same type, within one run. Then what costly conditions cost one post of
// 20 records: 300 like patterns, an "in" of 10,000 values against 20,000 items, and 300
// backtracking patterns, which RULE_CONDITION_TIME_LIMIT cuts short.
//
//   brimor-bench-dispatch           prints the times and the ratio
//
// It reads the database as the service does (BRIMOR_CONFIG, BRIMOR_DATABASE_URL, ...). Its rules
// have an entity type of their own, and it deletes them when it is done.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/crypto.h"
#include "base/settings.h"
#include "io/postgres.h"
#include "rules_engine/dispatch/dispatcher.h"
#include "rules_engine/models/models.h"
#include "rules_engine/pellix/evaluator.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace models = rules_engine::models;
namespace dispatch = rules_engine::dispatch;

constexpr int kWaiting = 10'000;
constexpr int kDispatches = 500;

struct Bench {
  io::Connection& db;
  std::string entity_type = "bench_record_" + base::random_uuid().substr(0, 8);
  int fired = 0;

  models::Rule rule_for(const std::string& record, const std::string& action) const {
    return {.name = "bench " + base::random_uuid(),
            .entity_type = entity_type,
            .event_type = "update",
            .trigger_condition = base::Map{{"filters", base::List{base::Map{{"field", "severity"},
                                                                            {"operator", "eq"},
                                                                            {"value", "high"}}}}},
            .actions = base::List{base::Map{{"type", action}}},
            .event_source = "bench",
            .entity_id = record};
  }

  void add_waiting(int count) {
    io::Transaction transaction(db);
    for (int at = 0; at < count; ++at) {
      models::insert(db, rule_for(fmt::format("other-{}", at), "condition_wait"));
    }
    transaction.commit();
    db.execute("ANALYZE rules_engine_rule");
  }

  // Microseconds per dispatch of one change of the watched record.
  double per_dispatch(const dispatch::Handlers& handlers) {
    const base::Value posted = base::Map{
        {"entityType", entity_type},
        {"entityUuid", "watched"},
        {"operation", "update"},
        {"data",
         base::Map{{"newData", base::Map{{"severity", "high"}}}, {"oldData", base::Map{}}}}};
    const std::vector<dispatch::Event> events = dispatch::read_events(base::List{posted});
    for (int at = 0; at < 50; ++at) dispatch::dispatch(db, handlers, events);
    const auto start = Clock::now();
    for (int at = 0; at < kDispatches; ++at) dispatch::dispatch(db, handlers, events);
    const std::chrono::duration<double, std::micro> spent = Clock::now() - start;
    return spent.count() / kDispatches;
  }

  // Milliseconds for one post of `records` changes of other records against one rule that holds
  // `condition`; the rule fires for none of them.
  double per_costly_post(const dispatch::Handlers& handlers, const base::Value& condition,
                         const base::Value& new_data) {
    models::Rule rule = rule_for("", "bench");
    rule.trigger_condition = condition;
    rule.entity_type = entity_type + "_costly";
    const std::string uuid = models::insert(db, rule).uuid;
    base::List posted;
    for (int at = 0; at < 20; ++at) {
      posted.emplace_back(base::Map{{"entityType", rule.entity_type},
                                    {"entityUuid", fmt::format("costly-{}", at)},
                                    {"operation", "update"},
                                    {"data", base::Map{{"newData", new_data}, {"oldData", {}}}}});
    }
    const std::vector<dispatch::Event> events = dispatch::read_events(posted);
    const auto start = Clock::now();
    dispatch::dispatch(db, handlers, events);
    const std::chrono::duration<double, std::milli> spent = Clock::now() - start;
    db.execute("DELETE FROM rules_engine_rule WHERE uuid = $1::uuid", {uuid});
    return spent.count();
  }

  ~Bench() {
    db.execute("DELETE FROM rules_engine_rule WHERE entity_type IN ($1, $2)",
               {entity_type, entity_type + "_costly"});
  }
};

// OR of `count` filters on "name", the value of each made from its index.
template <class Make>
base::Value any_of(int count, std::string_view op, Make make) {
  base::List filters;
  for (int at = 0; at < count; ++at) {
    filters.emplace_back(base::Map{{"field", "name"}, {"operator", op}, {"value", make(at)}});
  }
  return base::Map{{"logic", "OR"}, {"filters", filters}};
}

base::List labels(int from, int count) {
  base::List listed;
  for (int at = from; at < from + count; ++at) listed.emplace_back(fmt::format("item-{}", at));
  return listed;
}

void costly_conditions(Bench& bench, const dispatch::Handlers& handlers) {
  const double patterns = bench.per_costly_post(
      handlers,
      any_of(300, "like", [](int at) { return base::Value(fmt::format("%word {}%", at)); }),
      base::Map{{"name", std::string(200, 'x')}});
  const double in = bench.per_costly_post(
      handlers, any_of(1, "in", [](int) { return base::Value(labels(0, 10'000)); }),
      base::Map{{"name", labels(10'000, 20'000)}});
  const double backtracking =
      bench.per_costly_post(handlers, any_of(300, "like", [](int) { return "(a+)+"; }),
                            base::Map{{"name", "aaaaaaaaaaaaaaaaa!"}});
  fmt::print(
      "one post of 20 records: {:.1f} ms against 300 like patterns, {:.1f} ms against an \"in\" "
      "of 10,000 values with 20,000 items each, {:.0f} ms against 300 backtracking patterns "
      "(RULE_CONDITION_TIME_LIMIT {} ms)\n",
      patterns, in, backtracking,
      std::chrono::duration_cast<std::chrono::milliseconds>(handlers.condition_time_limit).count());
}

}  // namespace

int main() {
  try {
    const base::Settings settings = base::Settings::load();
    io::Connection db(settings.database_url);
    Bench bench{.db = db};
    dispatch::Handlers handlers;
    handlers.by_type.emplace("bench", [&bench](const dispatch::Firing&) { ++bench.fired; });
    handlers.by_type.emplace("condition_wait", [](const dispatch::Firing&) {
      throw std::runtime_error("a rule of another record fired");
    });
    handlers.condition = [](const base::Value& condition, const dispatch::Event& event,
                            rules_engine::pellix::Session& session) {
      return rules_engine::pellix::condition_holds(session, condition, event.new_data,
                                                   event.old_data);
    };
    handlers.condition_time_limit = settings.rule_condition_time_limit;
    models::insert(db, bench.rule_for("watched", "bench"));
    db.execute("ANALYZE rules_engine_rule");

    const double alone = bench.per_dispatch(handlers);
    bench.add_waiting(kWaiting);
    const double among = bench.per_dispatch(handlers);
    fmt::print(
        "dispatch of one record's change: {:.0f} us alone, {:.0f} us with {} waiting rules "
        "on other records (ratio {:.2f}); fired {} times\n",
        alone, among, kWaiting, among / alone, bench.fired);
    costly_conditions(bench, handlers);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench: %s\n", error.what());
    return 1;
  }
}
