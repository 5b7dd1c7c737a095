#pragma once

#include <string>
#include <vector>

#include "base/settings.h"
#include "io/postgres.h"

// The commands of the brimor executable. Each takes the positional arguments that its command line
// gave and answers the process's exit status.
namespace brimor {

using Arguments = std::vector<std::string>;

// Creates or updates the schema and declares the broker's queues.
int migrate(const Arguments& arguments);

// Serves the API at HTTP_LISTEN until SIGINT or SIGTERM.
int web(const Arguments& arguments);
// The development server: `web` on loopback, at the given port or 9191.
int runserver(const Arguments& arguments);
// Executes tasks until SIGINT or SIGTERM, then finishes the tasks in hand.
int worker(const Arguments& arguments);
// Fires schedules and the maintenance jobs until SIGINT or SIGTERM.
int beat(const Arguments& arguments);
// Queues a task by its name; the optional JSON is a list of positional or a map of keyword
// arguments.
int task(const Arguments& arguments);
// What `call` takes beside its positional arguments.
struct CallOptions {
  // "NAME: VALUE" each, sent in this order; X-User, X-User-Email and X-PB-Owners are signed.
  std::vector<std::string> headers;
};
// Sends one signed request to the service and prints the answer: METHOD PATH [JSON or @FILE].
// The method is sent in capitals, as HTTP spells it, whatever case it was given in.
int call(const Arguments& arguments, const CallOptions& options = {});

// Applies each migration that the database lacks, in order, each in a transaction of its own, and
// gives their names. Any number of processes may call it at once: they take turns.
std::vector<std::string> apply_migrations(io::Connection& db);
// The names of this program's migrations that the database has not applied, in order. Those that
// it has and this program does not know (a newer version's) are no concern of an older process.
std::vector<std::string> missing_migrations(io::Connection& db);
// Throws an Error that names the migrations which the database lacks, so that a process of a new
// version does not start to fail every request on them. A database that cannot be reached now
// passes, with a warning: the process waits for it as for any server.
void refuse_unmigrated_database(const base::Settings& settings);

}  // namespace brimor
