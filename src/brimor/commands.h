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

// Applies each migration that the database lacks, in order, each in a transaction of its own, and
// gives their names. Any number of processes may call it at once: they take turns.
std::vector<std::string> apply_migrations(io::Connection& db);

}  // namespace brimor
