#pragma once

#include <string>
#include <vector>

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
// Sends one signed request to the service and prints the answer: METHOD PATH [JSON or @FILE].
int call(const Arguments& arguments);

// Applies each migration that the database lacks, in order, each in a transaction of its own, and
// gives their names. Any number of processes may call it at once: they take turns.
std::vector<std::string> apply_migrations(io::Connection& db);

}  // namespace brimor
