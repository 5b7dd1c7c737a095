#include "brimor/process.h"

#include <csignal>

#include "base/log.h"
#include "gantrel/audit.h"
#include "gantrel/notifier.h"
#include "gantrel/record_api.h"
#include "io/cache.h"
#include "io/http_client.h"
#include "io/postgres.h"
#include "io/publisher.h"
#include "voskel/outbox.h"
#include "voskel/task_queue.h"

namespace brimor {

namespace {

io::SessionOptions session_options(const base::Settings& settings, Process::Role role) {
  if (role == Process::Role::background) return {};
  return {.statement_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
              settings.api_statement_timeout)};
}

}  // namespace

struct Process::Parts {
  Parts(base::Settings given, Role role)
      : settings(std::move(given)),
        database(settings.database_url, session_options(settings, role)),
        cache(settings.cache_url),
        publisher(settings.broker_url),
        outbox(database, publisher),
        tasks(settings, database, cache, publisher, outbox),
        http(proxies),
        record_api(settings, http),
        notifier(publisher),
        audit(publisher),
        services{.settings = settings,
                 .database = database,
                 .cache = cache,
                 .publisher = publisher,
                 .outbox = outbox,
                 .tasks = tasks,
                 .proxies = proxies,
                 .http = http,
                 .record_api = record_api,
                 .notifier = notifier,
                 .audit = audit} {}

  base::Settings settings;
  io::Database database;
  io::Cache cache;
  io::RabbitMQPublisher publisher;
  voskel::Outbox outbox;
  voskel::TaskQueue tasks;
  io::ProxyTable proxies;
  io::HttpClient http;
  gantrel::RecordApi record_api;
  gantrel::Notifier notifier;
  gantrel::Audit audit;
  workflow::Services services;
};

Process::Process(base::Settings settings, Role role)
    : parts_(std::make_unique<Parts>(std::move(settings), role)) {
  base::set_log_level(parts_->settings.log_level);
}
Process::~Process() = default;

const base::Settings& Process::settings() const { return parts_->settings; }
const workflow::Services& Process::services() const { return parts_->services; }

namespace {

sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

void block_stop_signals() {
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void wait_for_stop_signal() {
  const sigset_t signals = stop_signals();
  int received = 0;
  sigwait(&signals, &received);
}

}  // namespace brimor
