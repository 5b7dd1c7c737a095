#pragma once

#include <string>

#include "base/settings.h"

namespace test {

// This test process's own share of the servers that scripts/test starts: a PostgreSQL database made
// anew from the schema's template, an empty RabbitMQ vhost and an empty Redis database. CTest runs
// test processes side by side; no two of them hold the same slot at once.
struct Slot {
  int number = 0;
  std::string database_url;
  std::string broker_url;
  std::string cache_url;
};

// Takes a free slot for the rest of the process and empties it, on the first call.
const Slot& slot();

// The repository's config.ini with the slot's servers, a stand-in address for the platform and
// fixed keys.
base::Settings settings();

}  // namespace test
