// Measures the service from outside, as a client meets it: playbooks posted to the service that
// scripts/bench started, timed from the first POST until every run has ended, and reads of the run
// history. Each figure is printed beside what it is weighed against and the target of the ratio.
//
// It reads the service's address and keys as `brimor call` does, and these from scripts/bench:
//   BRIMORDEV_BENCH_PGBENCH         the pgbench command line for the server, without its database
//   BRIMORDEV_BENCH_FLOOR_DATABASE  the database of the service's schema where pgbench writes
//   BRIMORDEV_BENCH_WORKER_PID      the worker process, whose memory is read from /proc
//   BRIMORDEV_BENCH_BRIMOR          the brimor program, which starts a second worker for a while
//   BRIMORDEV_BENCH_LOGS            the folder of the processes' logs
//   BRIMORDEV_BENCH_PG_LOG          PostgreSQL's log, where the statements of some runs are counted
//   BRIMORDEV_BENCH_RUNS, _PARKED, _WORKED, _HISTORY  the counts (see scripts/bench)
//
// The machine may be shared, so a figure that is weighed against another is taken twice, the two
// measures by turns, and the better of each counts.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json.h"
#include "base/settings.h"
#include "gantrel/signing.h"
#include "io/http_client.h"
#include "io/http_server.h"
#include "io/postgres.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string env_text(const char* name) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing sets the environment.
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') {
    throw std::runtime_error(fmt::format("{} is not set; scripts/bench sets it", name));
  }
  return text;
}

double env_number(const char* name) { return std::stod(env_text(name)); }

// Runs pgbench with `arguments` on the floor's database and gives the figure that follows `key`
// in its report, such as "tps = " or "latency average = ".
double pgbench(const std::string& arguments, const std::string& key) {
  const std::string command = fmt::format("{} {} {} 2>&1", env_text("BRIMORDEV_BENCH_PGBENCH"),
                                          arguments, env_text("BRIMORDEV_BENCH_FLOOR_DATABASE"));
  const std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot start pgbench");
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) output += buffer.data();
  const std::size_t at = output.find(key);
  if (at == std::string::npos) throw std::runtime_error("pgbench: " + output);
  return std::stod(output.substr(at + key.size()));
}

// Ten-step runs per second that pgbench stores with 16 clients on tables of the service's schema.
double floor_rate() { return pgbench("-c 16 -j 4 -f bench/floor.sql", "tps = "); }

// The same on tables that hold nothing but what a run must store (bench/bare-schema.sql).
double bare_rate() { return pgbench("-c 16 -j 4 -f bench/bare.sql", "tps = "); }

// The statements that a ten-step run may send, BEGIN and COMMIT among them, and the writing
// transactions of bench/bare.sql per run.
constexpr double kMostStatements = 40;
constexpr double kBareCommits = 12;

// The time of one single-row commit, in milliseconds, on a run that the floor wrote.
double commit_ms() { return pgbench("-c 1 -D row=1 -f bench/commit.sql", "latency average = "); }

class Client {
 public:
  explicit Client(const base::Settings& settings) : settings_(settings), http_(proxies_) {}

  base::Value call(const std::string& method, const std::string& path, const std::string& body) {
    io::HttpRequest request{.method = method,
                            .target = fmt::format("http://{}:{}{}", settings_.http_listen.host,
                                                  settings_.http_listen.port, path),
                            .body = body};
    if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    gantrel::sign(request, base::Value(), gantrel::Keys::of(settings_));
    const io::HttpResponse response = http_.send(request);
    if (response.status >= 400) {
      throw std::runtime_error(
          fmt::format("{} {}: {} {}", method, path, response.status, response.body));
    }
    return base::parse_json(response.body);
  }

 private:
  const base::Settings& settings_;
  io::ProxyTable proxies_;
  io::HttpClient http_;
};

base::Map step(int at, std::string name, base::Map arguments) {
  return base::Map{{"@id", fmt::format("/s/{}", at)},
                   {"name", std::move(name)},
                   {"arguments", std::move(arguments)}};
}

// A playbook of the trigger step and the given steps, in a chain.
std::string playbook(const std::string& name, base::List steps) {
  base::List list{step(0, "start", base::Map{{"script", "no_op"}})};
  base::List routes;
  for (std::size_t at = 1; at <= steps.size(); ++at) {
    list.push_back(std::move(steps[at - 1]));
    routes.emplace_back(base::Map{{"sourceStep", fmt::format("/s/{}", at - 1)},
                                  {"targetStep", fmt::format("/s/{}", at)}});
  }
  return base::to_json(base::Map{{"@id", "/api/3/workflows/bench-" + name},
                                 {"name", "bench " + name},
                                 {"triggerStep", "/s/0"},
                                 {"steps", list},
                                 {"routes", routes}});
}

// A chain of `steps` steps after the trigger, each setting a variable from the one before.
std::string chain(int steps) {
  base::List list;
  for (int at = 1; at <= steps; ++at) {
    list.emplace_back(
        step(at, fmt::format("step {}", at),
             base::Map{{"script", "set"}, {"name", "n"}, {"value", "{{ (vars.n or 0) + 1 }}"}}));
  }
  return playbook(fmt::format("chain-{}", steps), std::move(list));
}

// One loop step over `items` items.
std::string loop(int items) {
  return playbook(
      fmt::format("loop-{}", items),
      base::List{step(
          1, "loop",
          base::Map{
              {"script", "set_result"},
              {"for_each", base::Map{{"item", fmt::format("{{{{ range({}) | list }}}}", items)}}},
              {"result", "{{ vars.item * 2 }}"}})});
}

// A parallel loop of `calls` HTTP calls to `port` on loopback.
std::string calls(int calls, std::uint16_t port) {
  return playbook(
      "calls", base::List{step(
                   1, "calls",
                   base::Map{{"script", "api_call"},
                             {"url", fmt::format("http://127.0.0.1:{}/slow", port)},
                             {"method", "GET"},
                             {"for_each",
                              base::Map{{"item", fmt::format("{{{{ range({}) | list }}}}", calls)},
                                        {"parallel", true}}}})});
}

std::string parked_on_delay() {
  return playbook(
      "delay", base::List{step(1, "wait",
                               base::Map{{"script", "delay"}, {"delay", base::Map{{"days", 7}}}})});
}

std::string parked_on_input() {
  return playbook(
      "input", base::List{step(
                   1, "ask",
                   base::Map{{"script", "manual_input"}, {"input", base::Map{}}, {"record", ""}})});
}

// Waits for the task to end; false when its run failed.
bool wait_for(Client& http, const std::string& task_id) {
  for (;;) {
    const std::string state =
        http.call("GET", "/wf/workflow/healthcheck/job/" + task_id + "/", "")["status"].text();
    if (state == "success") return true;
    if (state == "failure" || state == "revoked") return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Posts `runs` starts of the definition from `clients` threads, and waits for each task to end.
// Gives the seconds from the first POST until the last run ended.
double drive(const base::Settings& settings, const std::string& definition, int runs, int clients) {
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  threads.reserve(clients);
  for (int client = 0; client < std::min(clients, runs); ++client) {
    threads.emplace_back([&] {
      Client http(settings);
      for (int run = next++; run < runs; run = next++) {
        if (!wait_for(http,
                      http.call("POST", "/wf/workflow/start/", definition)["task_id"].text())) {
          ++failed;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (failed > 0) fmt::print(stderr, "bench: {} runs failed\n", failed.load());
  return seconds_since(start);
}

// The best of `times` drives of one run, in seconds.
double best_of(const base::Settings& settings, const std::string& definition, int times) {
  double best = 1e9;
  for (int at = 0; at < times; ++at) best = std::min(best, drive(settings, definition, 1, 1));
  return best;
}

// The median of `times` calls of `call`, in milliseconds, after two calls that warm it up.
template <class Call>
double median_ms(int times, const Call& call) {
  call();
  call();
  std::vector<double> taken;
  for (int at = 0; at < times; ++at) {
    const auto start = Clock::now();
    call();
    taken.push_back(seconds_since(start) * 1000);
  }
  std::nth_element(taken.begin(), taken.begin() + times / 2, taken.end());
  return taken[times / 2];
}

long resident_kb(long pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  throw std::runtime_error(fmt::format("no VmRSS for process {}", pid));
}

// One line of the table: the figure, what it is weighed against, their ratio and its target.
void report(const std::string& what, const std::string& figure, const std::string& against,
            double ratio, bool at_most, double target) {
  const bool met = at_most ? ratio <= target : ratio >= target;
  fmt::print("{:<52} {:>22}  {:>26}  {:>6.2f}  {} {:<5.2f} {}\n", what, figure, against, ratio,
             at_most ? "<=" : ">=", target, met ? "met" : "MISSED");
  std::fflush(stdout);
}

void heading(const std::string& text) {
  fmt::print("\n{:<52} {:>22}  {:>26}  {:>6}  {}\n", text, "figure", "against", "ratio", "target");
}

// A second worker, started from the brimor program and stopped at the end of its scope.
class SecondWorker {
 public:
  SecondWorker() : log_(env_text("BRIMORDEV_BENCH_LOGS") + "/worker-2.log") {
    const std::string program = env_text("BRIMORDEV_BENCH_BRIMOR");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("cannot start a second worker");
    if (pid_ == 0) {
      const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
      }
      execl(program.c_str(), program.c_str(), "worker", nullptr);
      _exit(127);
    }
    // Ready once it takes tasks.
    for (;;) {
      std::ifstream log(log_);
      const std::string text((std::istreambuf_iterator<char>(log)),
                             std::istreambuf_iterator<char>());
      if (text.find("taking tasks") != std::string::npos) break;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        throw std::runtime_error("the second worker ended; see " + log_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  SecondWorker(const SecondWorker&) = delete;
  SecondWorker& operator=(const SecondWorker&) = delete;
  ~SecondWorker() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

struct Counts {
  double statements = 0;
  double commits = 0;
};

// The statements and writing transactions per run of `runs` runs of the definition, one at a
// time: the statements from PostgreSQL's log of every statement, which is on for the measure, and
// the transactions that wrote from the commit records of its write-ahead log.
Counts count_per_run(const base::Settings& settings, io::Connection& db,
                     const std::string& definition, int runs) {
  const std::string log_path = env_text("BRIMORDEV_BENCH_PG_LOG");
  const std::string database = db.execute("SELECT current_database()").scalar().text();
  const std::string own = db.execute("SELECT pg_backend_pid()").scalar().text();
  db.execute_script("CREATE EXTENSION IF NOT EXISTS pg_walinspect");
  const auto logging = [&](bool on) {
    db.execute_script(on ? "ALTER SYSTEM SET log_statement = 'all'"
                         : "ALTER SYSTEM RESET log_statement");
    db.execute_script(on ? "ALTER SYSTEM SET log_line_prefix = '%d [%p] '"
                         : "ALTER SYSTEM RESET log_line_prefix");
    db.execute("SELECT pg_reload_conf()");
    // Every session takes the new setting before its next statement; this one too.
    const std::string wanted = on ? "all" : "none";
    while (db.execute("SELECT current_setting('log_statement')").scalar().text() != wanted) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  std::ifstream sized(log_path, std::ios::ate);
  const std::streamoff from = sized.tellg();
  logging(true);
  const std::string start = db.execute("SELECT pg_current_wal_lsn()").scalar().text();
  drive(settings, definition, runs, 1);
  const std::string end = db.execute("SELECT pg_current_wal_lsn()").scalar().text();
  logging(false);
  const double commits = static_cast<double>(
      db.execute("SELECT count(*) FROM pg_get_wal_records_info($1, $2)"
                 " WHERE resource_manager = 'Transaction' AND record_type LIKE 'COMMIT%'",
                 {start, end})
          .scalar()
          .integer());
  std::ifstream log(log_path);
  log.seekg(from);
  const std::string mine = database + " [" + own + "] ";
  std::string line;
  double statements = 0;
  while (std::getline(log, line)) {
    if (line.rfind(database + " [", 0) != 0 || line.rfind(mine, 0) == 0) continue;
    if (line.find(" LOG:  statement: ") != std::string::npos ||
        line.find(" LOG:  execute ") != std::string::npos) {
      ++statements;
    }
  }
  return {.statements = statements / runs, .commits = commits / runs};
}

// The task's run, once it has parked.
std::int64_t parked_run(Client& http, const std::string& task_id) {
  for (int tries = 0; tries < 500; ++tries) {
    const base::Value page = http.call("GET", "/wf/api/workflows/?task_id=" + task_id, "");
    const base::Value& members = page["hydra:member"];
    if (members.is_list() && !members.as_list().empty() &&
        members.as_list().front()["status"].text() == "awaiting") {
      return members.as_list().front()["id"].as_integer();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the run of task " + task_id + " did not park");
}

// Copies the parked run `run` `copies` times, with its steps, routes, pending inputs and the
// queued continuation of a delay, each copy under a task id of its own. The checkpoint writes the
// copies out at once, so that the next measure does not share the disk with that.
void clone_parked(io::Connection& db, std::int64_t run, int copies) {
  db.execute_script(fmt::format(R"(
BEGIN;
CREATE TEMP TABLE r ON COMMIT DROP AS
  SELECT w.* FROM workflow_workflow w, generate_series(1, {1}) WHERE w.id = {0};
UPDATE r SET id = nextval('workflow_workflow_id_seq');
UPDATE r SET task_id = 'parked-' || id;
CREATE TEMP TABLE s ON COMMIT DROP AS
  SELECT r.id AS run, st.id AS old, st.* FROM r, workflow_step st WHERE st.workflow_id = {0};
UPDATE s SET id = nextval('workflow_step_id_seq'), workflow_id = run, task_id = 'parked-' || run;
CREATE TEMP TABLE i ON COMMIT DROP AS
  SELECT s.run, s.id AS new_step, wi.* FROM workflow_workflowinput wi JOIN s ON s.old = wi.step_id
   WHERE wi.workflow_id = {0};
UPDATE i SET id = nextval('workflow_workflowinput_id_seq'), workflow_id = run, step_id = new_step;
ALTER TABLE r DROP COLUMN is_public;
INSERT INTO workflow_workflow SELECT * FROM r;
CREATE TEMP TABLE n ON COMMIT DROP AS
  SELECT a.id AS from_step_id, b.id AS to_step_id
    FROM workflow_step_next_steps n JOIN s a ON a.old = n.from_step_id
    JOIN s b ON b.old = n.to_step_id AND b.run = a.run;
ALTER TABLE s DROP COLUMN run, DROP COLUMN old;
INSERT INTO workflow_step SELECT * FROM s;
INSERT INTO workflow_step_next_steps SELECT * FROM n;
ALTER TABLE i DROP COLUMN run, DROP COLUMN new_step;
INSERT INTO workflow_workflowinput SELECT * FROM i;
INSERT INTO voskel_outbox (id, exchange, routing_key, body, priority, message_id, due, created)
  SELECT o.id || '-' || r.id, o.exchange, o.routing_key, o.body, o.priority,
         o.message_id || '-' || r.id, o.due, o.created
    FROM voskel_outbox o, r WHERE o.due IS NOT NULL AND o.body LIKE '%' || (SELECT task_id FROM workflow_workflow WHERE id = {0}) || '%';
COMMIT;
ANALYZE;
CHECKPOINT;
)",
                                run, copies));
}

// Adds runs `from` to `to` (counted from 1) to a history of finished runs of 50 playbooks, each
// with a trigger step and one more. Run 1 to 20 of the history are still active.
void add_history(io::Connection& db, int from, int to) {
  constexpr int kBatch = 100000;
  for (int first = from; first <= to; first += kBatch) {
    const int last = std::min(to, first + kBatch - 1);
    db.execute_script(fmt::format(R"(
BEGIN;
CREATE TEMP TABLE h ON COMMIT DROP AS
  SELECT g, nextval('workflow_workflow_id_seq') AS id FROM generate_series({0}, {1}) g;
INSERT INTO workflow_workflow (id, name, template_iri, status, env, result, task_id, owners,
                               created, modified)
  SELECT id, 'history ' || g % 50, '/api/3/workflows/history-' || g % 50,
         CASE WHEN g <= 20 THEN 'active' WHEN g % 100 = 0 THEN 'failed' ELSE 'finished' END,
         '{{"vars": {{"n": 1}}}}', '{{"n": 1}}', 'history-' || g, '{{public}}',
         now() - interval '1 second' * (10000000 - g), now() - interval '1 second' * (10000000 - g)
    FROM h;
INSERT INTO workflow_step (workflow_id, name, func, args, result, status, initial, template_iri,
                           task_id, started, completed)
  SELECT h.id, step.name, step.func, '{{}}', '{{"n": 1}}', 'finished', step.initial, step.iri,
         'history-' || h.g, now(), now()
    FROM h, (VALUES ('start', 'no_op', true, '/s/0'), ('step 1', 'set', false, '/s/1'))
         AS step (name, func, initial, iri);
COMMIT;
)",
                                  first, last));
  }
  db.execute_script("VACUUM ANALYZE");
}

struct Reads {
  double run = 0;
  double by_task = 0;
  double by_playbook = 0;
  double by_status = 0;
  double first_page = 0;
  double count = 0;
  // The count that the unfiltered page makes: the runs that the caller may see.
  double visible = 0;
};

Reads read_history(Client& http, io::Connection& db, int history) {
  const int times = 21;
  const std::int64_t middle =
      db.execute(fmt::format("SELECT id FROM workflow_workflow WHERE task_id = 'history-{}'",
                             history / 2))
          .scalar()
          .integer();
  const auto get = [&](const std::string& path) {
    return [&http, path] { http.call("GET", path, ""); };
  };
  return {
      .run = median_ms(times, get(fmt::format("/wf/api/workflows/{}/", middle))),
      .by_task =
          median_ms(times, get(fmt::format("/wf/api/workflows/?task_id=history-{}", history / 2))),
      .by_playbook =
          median_ms(times, get("/wf/api/workflows/?template_iri=/api/3/workflows/history-7")),
      .by_status = median_ms(times, get("/wf/api/workflows/?status=active")),
      .first_page = median_ms(times, get("/wf/api/workflows/")),
      .count = median_ms(times, [&db] { db.execute("SELECT count(*) FROM workflow_workflow"); }),
      .visible = median_ms(times,
                           [&db] {
                             db.execute(
                                 "SELECT (SELECT count(*) FROM workflow_workflow WHERE is_public)"
                                 " + (SELECT count(*) FROM workflow_workflow"
                                 " WHERE NOT is_public AND owners && '{a-team}'::text[])");
                           }),
  };
}

}  // namespace

int main() {
  try {
    const base::Settings settings = base::Settings::load();
    const long worker = static_cast<long>(env_number("BRIMORDEV_BENCH_WORKER_PID"));
    const int runs = static_cast<int>(env_number("BRIMORDEV_BENCH_RUNS"));
    const int parked = static_cast<int>(env_number("BRIMORDEV_BENCH_PARKED"));
    const int worked = static_cast<int>(env_number("BRIMORDEV_BENCH_WORKED"));
    const int history = static_cast<int>(env_number("BRIMORDEV_BENCH_HISTORY"));
    io::Connection db(settings.database_url);
    Client http(settings);

    const long idle_kb = resident_kb(worker);
    int evaluated = 0;
    const std::string ten = chain(10);
    drive(settings, ten, 40, 16);  // warm up: layouts, prepared statements, caches
    evaluated += 40;

    heading("one worker, default settings, durable commits");
    double floor = 0;
    double rate = 0;
    for (int round = 0; round < 2; ++round) {
      fmt::print(stderr, "bench: the floor, then the service\n");
      floor = std::max(floor, floor_rate());
      rate = std::max(rate, runs / drive(settings, ten, runs, 16));
      evaluated += runs;
    }
    double bare = 0;
    for (int round = 0; round < 2; ++round) {
      fmt::print(stderr, "bench: the bare floor, then the service\n");
      bare = std::max(bare, bare_rate());
      rate = std::max(rate, runs / drive(settings, ten, runs, 16));
      evaluated += runs;
    }
    report("ten-step runs/s, POST to finished, 16 clients", fmt::format("{:.1f} runs/s", rate),
           fmt::format("schema floor {:.1f} runs/s", floor), rate / floor, false, 0.9);
    report("  the same against the bare tables' floor", fmt::format("{:.1f} runs/s", rate),
           fmt::format("bare floor {:.1f} runs/s", bare), rate / bare, false, 0.5);

    const Counts counts = count_per_run(settings, db, ten, 20);
    evaluated += 20;
    report("statements per ten-step run", fmt::format("{:.1f}", counts.statements),
           fmt::format("at most {:.0f}", kMostStatements), counts.statements / kMostStatements,
           true, 1);
    report("writing transactions per ten-step run", fmt::format("{:.1f}", counts.commits),
           fmt::format("bare floor {:.0f}", kBareCommits), counts.commits / kBareCommits, true,
           14 / kBareCommits);

    // Twice the clients that one worker takes at a time, so that a second worker finds work: with
    // no more runs at a time than one worker takes, a second one can only share them.
    const int clients = 2 * static_cast<int>(settings.worker_concurrency);
    double one = 0;
    double two = 0;
    for (int round = 0; round < 2; ++round) {
      fmt::print(stderr, "bench: one worker, then two\n");
      one = std::max(one, runs / drive(settings, ten, runs, clients));
      const SecondWorker second;
      drive(settings, ten, 40, clients);  // warms the second worker up as the first was
      two = std::max(two, runs / drive(settings, ten, runs, clients));
      evaluated += 2 * runs + 40;
    }
    report(fmt::format("ten-step runs/s, two workers, {} clients", clients),
           fmt::format("{:.1f} runs/s", two), fmt::format("one worker {:.1f} runs/s", one),
           two / one, false, 1.6);

    double forty = 1e9;
    double commit = 1e9;
    for (int round = 0; round < 2; ++round) {
      commit = std::min(commit, commit_ms());
      forty = std::min(forty, best_of(settings, chain(40), 3));
      evaluated += 3;
    }
    report("one 40-step run, idle service", fmt::format("{:.1f} ms", forty * 1000),
           fmt::format("42 commits {:.1f} ms", 42 * commit), forty * 1000 / (42 * commit), true, 4);

    const double one_ten = best_of(settings, chain(10), 5) / 10;
    const double one_thousand = best_of(settings, chain(1000), 1) / 1000;
    evaluated += 6;
    report("time per step at 1,000 steps", fmt::format("{:.3f} ms", one_thousand * 1000),
           fmt::format("at 10 steps {:.3f} ms", one_ten * 1000), one_thousand / one_ten, true, 1.5);

    const double hundred = best_of(settings, loop(100), 3) / 100;
    const double ten_thousand = best_of(settings, loop(10000), 1) / 10000;
    evaluated += 4;
    report("time per iteration at 10,000 items", fmt::format("{:.4f} ms", ten_thousand * 1000),
           fmt::format("at 100 items {:.4f} ms", hundred * 1000), ten_thousand / hundred, true,
           1.5);

    {
      io::HttpServer slow({.host = "127.0.0.1", .port = 0}, 64, [](const io::HttpRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        io::HttpResponse answer;
        answer.status = 200;
        answer.headers.emplace_back("Content-Type", "application/json");
        answer.body = "{}";
        return answer;
      });
      const double parallel = best_of(settings, calls(64, slow.port()), 3);
      evaluated += 3;
      const double ideal = 64.0 / static_cast<double>(settings.thread_pool_worker) * 0.1;
      report(
          "parallel loop of 64 calls of 100 ms", fmt::format("{:.0f} ms", parallel * 1000),
          fmt::format("ideal on {} threads {:.0f} ms", settings.thread_pool_worker, ideal * 1000),
          parallel / ideal, true, 1.2);
    }

    {
      // The better of two measures, right before the runs are parked and right after.
      const auto best_rate = [&] {
        double best = 0;
        for (int round = 0; round < 2; ++round) {
          best = std::max(best, runs / drive(settings, ten, runs, 16));
          evaluated += runs;
        }
        return best;
      };
      const double none = best_rate();
      const auto start = Clock::now();
      const std::string delay_task =
          http.call("POST", "/wf/workflow/start/", parked_on_delay())["task_id"].text();
      const std::string input_task =
          http.call("POST", "/wf/workflow/start/", parked_on_input())["task_id"].text();
      clone_parked(db, parked_run(http, delay_task), parked / 2 - 1);
      clone_parked(db, parked_run(http, input_task), parked - parked / 2 - 1);
      evaluated += 2;
      fmt::print(stderr, "bench: parked {} runs in {:.1f} s\n", parked, seconds_since(start));
      const double among = best_rate();
      report(fmt::format("ten-step runs/s among {} parked runs", parked),
             fmt::format("{:.1f} runs/s", among), fmt::format("none parked {:.1f} runs/s", none),
             among / none, false, 0.9);
    }

    if (evaluated < worked) {
      fmt::print(stderr, "bench: {} more runs before the worker's memory is read\n",
                 worked - evaluated);
      drive(settings, ten, worked - evaluated, 16);
      evaluated = worked;
    }
    const long worked_kb = resident_kb(worker);
    report("worker memory (VmRSS), idle", fmt::format("{:.1f} MB", idle_kb / 1024.0), "limit 50 MB",
           idle_kb / 1024.0 / 50, true, 1);
    report(fmt::format("worker memory (VmRSS) after {} runs", evaluated),
           fmt::format("{:.1f} MB", worked_kb / 1024.0), "limit 150 MB", worked_kb / 1024.0 / 150,
           true, 1);

    db.execute_script(
        "TRUNCATE workflow_workflow, workflow_step, workflow_step_next_steps, "
        "workflow_workflowinput, voskel_outbox CASCADE");
    add_history(db, 1, 1000);
    const Reads small = read_history(http, db, 1000);
    const auto start = Clock::now();
    add_history(db, 1001, history);
    fmt::print(stderr, "bench: wrote a history of {} runs in {:.1f} s\n", history,
               seconds_since(start));
    const Reads large = read_history(http, db, history);
    heading(fmt::format("reads of a history of {} runs", history));
    const auto against = [&](const std::string& what, double big, double few, double target) {
      report(what, fmt::format("{:.2f} ms", big), fmt::format("at 1,000 runs {:.2f} ms", few),
             big / few, true, target);
    };
    against("GET a run", large.run, small.run, 3);
    against("first page, by task id", large.by_task, small.by_task, 3);
    // Its total counts the playbook's runs, 20,000 against 20 at 1,000 runs, if from an index.
    against("first page, by playbook (template_iri)", large.by_playbook, small.by_playbook, 10);
    against("first page, by status active", large.by_status, small.by_status, 3);
    report("first page, unfiltered", fmt::format("{:.2f} ms", large.first_page),
           fmt::format("SQL count(*) {:.2f} ms", large.count), large.first_page / large.count, true,
           1.5);
    report(
        "  its count of the caller's runs (owners test)", fmt::format("{:.2f} ms", large.visible),
        fmt::format("SQL count(*) {:.2f} ms", large.count), large.visible / large.count, true, 1.5);
    return 0;
  } catch (const std::exception& error) {
    fmt::print(stderr, "bench: {}\n", error.what());
    return 1;
  }
}
