#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/beneath.h"
#include "base/deadline.h"
#include "base/error.h"
#include "base/text.h"
#include "base/value.h"
#include "io/postgres.h"
#include "workflow/builtins/arguments.h"
#include "workflow/builtins/entries.h"

// Steps that connect to a PostgreSQL database that a playbook names, and query it. The password
// is a step argument only: it is never part of a result, an error text or a log line, and the
// engine stores no evaluated input of these steps.
namespace workflow::builtins {
namespace {

using base::Map;
using base::Value;

constexpr std::int64_t kDefaultPort = 5432;
constexpr std::int64_t kDefaultTimeout = 60;
// Where the walk's resources keep the connections, by the name that the connector gave.
constexpr std::string_view kResourceKey = "database_connections";
constexpr std::string_view kSslModes[] = {"disable", "allow",     "prefer",
                                          "require", "verify-ca", "verify-full"};
// The server's code for a statement that its statement_timeout cancelled.
constexpr std::string_view kQueryCanceled = "57014";

// What a connection was made to, without its password.
struct Target {
  std::string host;
  std::int64_t port = kDefaultPort;
  std::string database;
  std::string user;

  Map describe() const {
    return {{"host", host}, {"port", port}, {"database", database}, {"user", user}};
  }
};

// A libpq keyword value, quoted.
std::string conninfo_quoted(std::string_view value) {
  std::string text = "'";
  for (const char c : value) {
    if (c == '\'' || c == '\\') text += '\\';
    text += c;
  }
  return text + "'";
}

// Refuses a host that the client library reads as a local socket, unless the operator allows
// them: a folder ("/var/run/postgresql"), an abstract socket ("@name"), or an empty name, which
// stands for the default socket folder. A host may be a comma-separated list; each of its names
// counts. Through a socket a playbook would reach this host's servers as the service's own user.
void check_host(const StepCall& call, const std::string& host) {
  if (base::holds_control(host)) {
    throw base::value_error(
        "The argument 'host' must not hold a NUL or another control character.");
  }
  if (call.context.services.settings.database_step_allow_socket) return;
  for (const std::string& name : base::split(host, ",")) {
    const std::string_view trimmed = base::trim(name);
    if (trimmed.empty() || trimmed.starts_with('/') || trimmed.starts_with('@')) {
      throw base::value_error(
          "The argument 'host' must name a server by its name or address, not the local socket "
          "'{}': the database steps may connect through a socket only where "
          "DATABASE_STEP_ALLOW_SOCKET is true.",
          base::first_code_points(host, 80));
    }
  }
}

// A text that goes into the connection string whole: a NUL would cut it short there.
void check_text(std::string_view name, const std::string& value) {
  if (value.find('\0') != std::string::npos) {
    throw base::value_error("The argument '{}' must not hold a NUL character.", name);
  }
}

std::int64_t seconds_argument(const StepCall& call, std::string_view name, std::int64_t fallback,
                              std::int64_t most) {
  const Value& given = call.argument(name);
  if (given.is_null()) return fallback;
  const auto number = given.is_bool() ? std::nullopt : given.to_integer();
  if (!number || *number <= 0 || *number > most) {
    throw wrong_argument(name, fmt::format("a whole number from 1 to {}", most), given);
  }
  return *number;
}

// A connection that one step opened and later steps of the same walk use. Branches of a walk
// run side by side, so one query at a time.
class DatabaseHandle : public base::Object {
 public:
  DatabaseHandle(Target target, std::unique_ptr<io::Connection> connection)
      : target_(std::move(target)), connection_(std::move(connection)) {}

  std::string_view type_name() const override { return "DatabaseConnection"; }
  std::string repr() const override {
    return fmt::format("<database {}@{}:{}/{}>", target_.user, target_.host, target_.port,
                       target_.database);
  }
  Value plain() const override { return target_.describe(); }

  template <class Use>
  auto use(Use&& act) {
    const std::scoped_lock lock(mutex_);
    return act(*connection_);
  }

 private:
  Target target_;
  std::mutex mutex_;
  std::unique_ptr<io::Connection> connection_;  // guarded by mutex_
};

struct Opened {
  Target target;
  std::unique_ptr<io::Connection> connection;
};

// Connects with the step's arguments, within the step's time-out and the task's deadline. The
// family's mutex is released meanwhile.
Opened open(const StepCall& call) {
  Target target{.host = required_text(call, "host"),
                .port = seconds_argument(call, "port", kDefaultPort, 65535),
                .database = required_text(call, "database"),
                .user = required_text(call, "user")};
  const std::string password = optional_text(call, "password", "");
  const std::string sslmode = optional_text(call, "sslmode", "prefer");
  if (!base::is_one_of(sslmode, kSslModes)) {
    throw base::value_error(
        "The argument 'sslmode' must be one of disable, allow, prefer, require, verify-ca and "
        "verify-full, not '{}'.",
        base::first_code_points(sslmode, 40));
  }
  const std::int64_t timeout = seconds_argument(call, "timeout", kDefaultTimeout, 86400);
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(
                        call.context.deadline.bound(std::chrono::seconds(timeout)))
                        .count();
  const std::int64_t connect_seconds = std::max<std::int64_t>(1, left);
  if (target.host.empty()) throw base::value_error("The argument 'host' must not be empty.");
  check_host(call, target.host);
  check_text("database", target.database);
  check_text("user", target.user);
  check_text("password", password);
  if (target.database.empty()) {
    throw base::value_error("The argument 'database' must not be empty.");
  }
  const std::string conninfo = fmt::format(
      "host={} port={} dbname={} user={} password={} sslmode={} connect_timeout={} "
      "application_name='brimor playbook'",
      conninfo_quoted(target.host), target.port, conninfo_quoted(target.database),
      conninfo_quoted(target.user), conninfo_quoted(password), sslmode, connect_seconds);
  call.context.deadline.check();
  auto connection = call.context.unlocked([&] {
    try {
      return std::make_unique<io::Connection>(conninfo);
    } catch (const base::Unavailable& error) {
      throw base::Error("ConnectionError", error.what());
    }
  });
  return {std::move(target), std::move(connection)};
}

std::string connection_name(const StepCall& call) {
  std::string name = optional_text(call, "name", "default");
  if (name.empty()) throw base::value_error("The argument 'name' must not be empty.");
  return name;
}

StepReturn database_connector(StepCall& call) {
  const std::string name = connection_name(call);
  Opened opened = open(call);
  Map result = opened.target.describe();
  result.set("name", name);
  result.set("connected", true);
  base::Value& resources = call.context.resources;
  if (!resources.is_map()) resources = Map{};
  base::Map& all = resources.as_map();
  if (!all.contains(kResourceKey) || !all[kResourceKey].is_map()) all.set(kResourceKey, Map{});
  all.find(kResourceKey)
      ->as_map()
      .set(name, Value(std::make_shared<DatabaseHandle>(std::move(opened.target),
                                                        std::move(opened.connection))));
  return result;
}

StepReturn database_connector_with_args(StepCall& call) {
  try {
    Opened opened = open(call);
    call.context.unlocked([&] { opened.connection->execute("SELECT 1"); });
    return Map{{"connected", true}, {"message", "The database answers."}};
  } catch (const base::SoftTimeLimitExceeded&) {
    throw;
  } catch (const base::Error& error) {
    // A wrong argument is the playbook's fault, not the database's answer.
    if (error.kind() == "TypeError" || error.kind() == "ValueError") throw;
    return Map{{"connected", false}, {"message", error.what()}};
  }
}

io::Param bound(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null: return std::nullopt;
    case Value::Kind::boolean: return value.as_bool();
    case Value::Kind::integer: return value.as_integer();
    case Value::Kind::floating: return value.as_number();
    case Value::Kind::text: return value.as_text();
    default: return io::Param::json(value);
  }
}

std::vector<io::Param> bound_params(const StepCall& call) {
  const Value& given = call.argument("params");
  std::vector<io::Param> params;
  if (given.is_null()) return params;
  if (!given.is_list()) throw wrong_argument("params", "a list of values for $1, $2 ...", given);
  for (const Value& each : given.as_list()) params.push_back(bound(each));
  return params;
}

// The walk's connection of that name: a copy of the resource, which shares the connection, so
// that it stays open while the family's mutex is released.
Value connection_of(const StepCall& call) {
  const std::string name = connection_name(call);
  const Value held = call.context.resources[kResourceKey][name];
  if (!held.is_object() || dynamic_cast<DatabaseHandle*>(&held.as_object()) == nullptr) {
    throw base::value_error(
        "No database connection named '{}' is open in this walk: the argument 'name' must name "
        "one that a database_connector step opened before.",
        name);
  }
  return held;
}

StepReturn make_query(StepCall& call) {
  const std::string& query = required_text(call, "query");
  if (base::trim(query).empty()) throw base::value_error("The argument 'query' must not be empty.");
  io::Statement statement{.sql = query, .params = bound_params(call), .prepare = false};
  const Value held = connection_of(call);
  auto& handle = dynamic_cast<DatabaseHandle&>(held.as_object());
  const std::int64_t timeout = seconds_argument(call, "timeout", kDefaultTimeout, 86400);
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
                         call.context.deadline.bound(std::chrono::seconds(timeout)))
                         .count();
  const bool deadline_binds = limit < timeout * 1000;
  const io::Result rows = call.context.unlocked([&] {
    return handle.use([&](io::Connection& db) {
      db.execute(io::Statement{
          .sql = fmt::format("SET statement_timeout = {}", std::max<std::int64_t>(1, limit)),
          .prepare = false});
      try {
        return db.execute(statement);
      } catch (const io::SqlError& error) {
        // The task's deadline, rather than the step's time-out, cancelled the statement.
        if (error.sqlstate() == kQueryCanceled &&
            (deadline_binds || call.context.deadline.passed())) {
          throw base::SoftTimeLimitExceeded();
        }
        throw;
      }
    });
  });
  base::List result;
  for (const io::Row& row : rows) result.emplace_back(row.to_map());
  return result;
}

Parameter name_parameter() {
  return {"name", Value("default"), "The name of the connection in this walk."};
}

Parameter timeout_parameter() {
  return {"timeout", Value(kDefaultTimeout), "Seconds to wait at most."};
}

std::vector<Parameter> connect_parameters() {
  return {{"host", std::nullopt, "The database server's host name or address."},
          {"port", Value(kDefaultPort), "The server's port."},
          {"database", std::nullopt, "The database's name."},
          {"user", std::nullopt, "The user to connect as."},
          {"password", Value(""), "The user's password; it is never stored."},
          {"sslmode", Value("prefer"),
           "TLS: disable, allow, prefer, require, verify-ca or "
           "verify-full."},
          timeout_parameter()};
}

}  // namespace

void add_db_steps(FunctionTable& table) {
  std::vector<Parameter> connector = connect_parameters();
  connector.push_back(name_parameter());
  table.add({.key = "database_connector",
             .name = "database_connector",
             .label = "Connect to Database",
             .description = "Opens a connection to a PostgreSQL database for the later steps of "
                            "this walk, under a name; gives what it connected to.",
             .parameters = connector,
             .function = database_connector});
  table.add({.key = "database_connector_test",
             .name = "database_connector_with_args",
             .label = "Test Database Connection",
             .description = "Tries a connection to a PostgreSQL database; gives \"connected\" "
                            "and a \"message\" that says why not.",
             .parameters = connect_parameters(),
             .function = database_connector_with_args});
  table.add({.key = "database_query",
             .name = "make_query",
             .label = "Query Database",
             .description = "Runs one SQL statement on a connection that a database_connector "
                            "step opened, with bound parameters, and gives its rows as maps.",
             .parameters = {{"query", std::nullopt, "The SQL statement, with $1, $2 ..."},
                            {"params", Value(base::List{}), "The values of $1, $2 ..."},
                            name_parameter(),
                            timeout_parameter()},
             .function = make_query});
}

}  // namespace workflow::builtins
