#pragma once

#include <memory>

#include "base/settings.h"
#include "gantrel/audit.h"
#include "gantrel/notifier.h"
#include "gantrel/record_api.h"
#include "io/cache.h"
#include "io/http_client.h"
#include "io/postgres.h"
#include "io/publisher.h"
#include "standin/standin.h"
#include "support/servers.h"
#include "voskel/outbox.h"
#include "voskel/task_queue.h"
#include "workflow/services.h"

namespace rules_engine::ombrels::test {

// The services of a process, over this test process's own servers, with the platform's stand-in
// as the record API. A second World over the same stand-in is another worker process.
struct World {
  explicit World(const base::Settings& base_settings = ::test::settings(),
                 standin::Standin* shared = nullptr)
      : settings(base_settings),
        own_standin(shared ? nullptr : new standin::Standin(settings)),
        standin(shared ? *shared : *own_standin) {
    settings.gantrel_url = standin.url();
  }

  base::Settings settings;
  std::unique_ptr<standin::Standin> own_standin;
  standin::Standin& standin;
  io::Database database{::test::slot().database_url};
  io::Cache cache{::test::slot().cache_url};
  io::RabbitMQPublisher publisher{::test::slot().broker_url};
  voskel::Outbox outbox{database, publisher};
  voskel::TaskQueue tasks{settings, database, cache, publisher, outbox};
  io::ProxyTable proxies;
  io::HttpClient http{proxies};
  gantrel::RecordApi record_api{settings, http};
  gantrel::Notifier notifier{publisher};
  gantrel::Audit audit{publisher};
  workflow::Services services{settings, database, cache,      publisher, outbox, tasks,
                              proxies,  http,     record_api, notifier,  audit};
};

}  // namespace rules_engine::ombrels::test
