#pragma once

#include <memory>
#include <stdexcept>
#include <utility>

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

namespace test {

// Where a world's record API goes.
enum class Platform {
  // A stand-in platform of the world's own, which the settings name.
  standin,
  // Whatever the settings name; nothing answers there unless the test sets it up.
  none,
};

// The services of a process, as brimor::Process wires them, over this test process's own servers.
// The settings start as the given ones; with a stand-in platform they name its address. A second
// World over a shared stand-in is another process of the same installation.
struct World {
  explicit World(Platform platform = Platform::standin, base::Settings base = ::test::settings())
      : settings(std::move(base)) {
    if (platform == Platform::standin) {
      own_standin_ = std::make_unique<::standin::Standin>(settings);
      use(*own_standin_);
    }
  }
  explicit World(::standin::Standin& shared, base::Settings base = ::test::settings())
      : settings(std::move(base)) {
    use(shared);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // The stand-in platform; only for a world that has one.
  ::standin::Standin& standin() const {
    if (standin_ == nullptr) throw std::logic_error("this world has no stand-in platform");
    return *standin_;
  }

  base::Settings settings;
  io::Database database{settings.database_url};
  io::Cache cache{settings.cache_url};
  io::RabbitMQPublisher publisher{settings.broker_url};
  voskel::Outbox outbox{database, publisher};
  voskel::TaskQueue tasks{settings, database, cache, publisher, outbox};
  io::ProxyTable proxies;
  io::HttpClient http{proxies};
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

 private:
  void use(::standin::Standin& platform) {
    standin_ = &platform;
    settings.gantrel_url = platform.url();
  }

  std::unique_ptr<::standin::Standin> own_standin_;
  ::standin::Standin* standin_ = nullptr;
};

}  // namespace test
