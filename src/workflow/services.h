#pragma once

#include "base/settings.h"

namespace io {
class Cache;
class Database;
class HttpClient;
class ProxyTable;
class RabbitMQPublisher;
}  // namespace io
namespace voskel {
class Outbox;
class TaskQueue;
}  // namespace voskel
namespace gantrel {
class Audit;
class Notifier;
class RecordApi;
}  // namespace gantrel

namespace workflow {

// The process's connections to the world, made once by the command that starts the process and
// handed to whatever needs them. All members are thread-safe and outlive every task and request.
struct Services {
  const base::Settings& settings;
  io::Database& database;
  io::Cache& cache;
  io::RabbitMQPublisher& publisher;
  voskel::Outbox& outbox;
  voskel::TaskQueue& tasks;
  io::ProxyTable& proxies;
  io::HttpClient& http;
  gantrel::RecordApi& record_api;
  gantrel::Notifier& notifier;
  gantrel::Audit& audit;
};

}  // namespace workflow
