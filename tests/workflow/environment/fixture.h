#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
#include "workflow/environment/expand.h"
#include "workflow/models/run.h"
#include "workflow/services.h"

namespace workflow::environment {

// The services of a process, with this test process's own servers and a stand-in platform.
class Expanding : public ::testing::Test {
 protected:
  Expanding() { settings.gantrel_url = standin.url(); }

  base::Value expand(const base::Value& obj, const models::Run* run = nullptr,
                     const base::Value* loop_item = nullptr) {
    return environment::expand(context, env, obj, run, loop_item);
  }
  // A run held in memory, with steps of these names and results, in this order.
  static models::Run run_of(const std::vector<std::pair<std::string, base::Value>>& steps) {
    std::vector<models::Step> records;
    std::int64_t id = 1;
    for (const auto& [name, result] : steps) {
      records.push_back(models::Step{.id = models::StepId{id++},
                                     .workflow = models::RunId{1},
                                     .name = name,
                                     .result = result});
    }
    return {models::Workflow{.id = models::RunId{1}, .name = "run"}, std::move(records)};
  }

  base::Settings settings = test::settings();
  standin::Standin standin{settings};
  io::Database database{test::slot().database_url};
  io::Cache cache{test::slot().cache_url};
  io::RabbitMQPublisher publisher{test::slot().broker_url};
  voskel::Outbox outbox{database, publisher};
  voskel::TaskQueue tasks{settings, database, cache, publisher, outbox};
  io::ProxyTable proxies;
  io::HttpClient http{proxies};
  gantrel::RecordApi record_api{settings, http};
  gantrel::Notifier notifier{publisher};
  gantrel::Audit audit{publisher};
  Services services{settings, database, cache,      publisher, outbox, tasks,
                    proxies,  http,     record_api, notifier,  audit};
  std::unique_ptr<jinja::Environment> engine = make_jinja_environment(services);
  Expansion context{.services = services, .jinja = *engine};
  base::Value env = base::Map{{"request", base::Map{}}};
};

}  // namespace workflow::environment
