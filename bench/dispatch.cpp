// Measures how the dispatch of one record change grows with the rules that wait on other records:
// the time to fire the one rule of a record, with no other rule and with 10,000 condition waits
// on other records of the same type, within one run.
//
//   brimor-bench-dispatch           prints both times and their ratio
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

  ~Bench() { db.execute("DELETE FROM rules_engine_rule WHERE entity_type = $1", {entity_type}); }
};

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
    handlers.condition = [](const base::Value& condition, const dispatch::Event& event) {
      return rules_engine::pellix::condition_holds(condition, event.new_data, event.old_data);
    };
    models::insert(db, bench.rule_for("watched", "bench"));
    db.execute("ANALYZE rules_engine_rule");

    const double alone = bench.per_dispatch(handlers);
    bench.add_waiting(kWaiting);
    const double among = bench.per_dispatch(handlers);
    fmt::print(
        "dispatch of one record's change: {:.0f} us alone, {:.0f} us with {} waiting rules "
        "on other records (ratio {:.2f}); fired {} times\n",
        alone, among, kWaiting, among / alone, bench.fired);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench: %s\n", error.what());
    return 1;
  }
}
