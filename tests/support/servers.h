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

// A second slot for the rest of the process, apart from slot(): for tests that run two
// installations side by side, each with servers of its own.
const Slot& second_slot();

// Binds a durable queue (made if missing, with priorities up to 9) of the slot's vhost to a topic
// exchange (made if missing), so that a test can take what the service publishes there.
void bind_queue(const std::string& exchange, const std::string& queue,
                const std::string& routing_key);

// The repository's config.ini with the slot's servers, a stand-in address for the platform and
// fixed keys.
base::Settings settings();

}  // namespace test
