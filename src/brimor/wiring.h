#pragma once

#include <utility>

#include "base/settings.h"
#include "gantrel/audit.h"
#include "gantrel/notifier.h"
#include "gantrel/record_api.h"
#include "io/cache.h"
#include "io/http_client.h"
#include "io/postgres.h"
#include "io/publisher.h"
#include "voskel/outbox.h"
#include "voskel/task_queue.h"
#include "workflow/services.h"

namespace brimor {

// The long-lived services of one process, made from its settings and wired to each other. The
// service's processes and the tests both build theirs here, so a service added to a process is
// added to the tests with it. Nothing connects yet: each server is reached when first needed.
// The members keep references to `settings`, so a change to it is seen by all of them.
struct Wiring {
  // `sessions`: what every database session of the process starts with.
  explicit Wiring(base::Settings given, io::SessionOptions sessions = {})
      : settings(std::move(given)), session_options(sessions) {}
  Wiring(const Wiring&) = delete;
  Wiring& operator=(const Wiring&) = delete;

  base::Settings settings;
  io::SessionOptions session_options;
  io::Database database{settings.database_url, session_options};
  io::Cache cache{settings.cache_url};
  io::RabbitMQPublisher publisher{settings.broker_url};
  voskel::Outbox outbox{database, publisher};
  voskel::TaskQueue tasks{settings, database, cache, publisher, outbox};
  io::ProxyTable proxies;
  io::HttpClient http{
      proxies,
      {.answer_bytes = settings.http_answer_limit, .download_bytes = settings.http_download_limit}};
  gantrel::RecordApi record_api{settings, http};
  gantrel::Notifier notifier{publisher};
  gantrel::Audit audit{publisher};
  workflow::Services services{.settings = settings,
                              .database = database,
                              .cache = cache,
                              .publisher = publisher,
                              .outbox = outbox,
                              .tasks = tasks,
                              .proxies = proxies,
                              .http = http,
                              .record_api = record_api,
                              .notifier = notifier,
                              .audit = audit};
};

}  // namespace brimor
