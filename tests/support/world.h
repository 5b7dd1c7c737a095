#pragma once

#include <memory>
#include <stdexcept>
#include <utility>

#include "base/settings.h"
#include "brimor/wiring.h"
#include "standin/standin.h"
#include "support/servers.h"

namespace test {

// Where a world's record API goes.
enum class Platform {
  // A stand-in platform of the world's own, which the settings name.
  standin,
  // Whatever the settings name; nothing answers there unless the test sets it up.
  none,
};

// The services of a process, wired as brimor::Process wires them, over this test process's own
// servers. The settings start as the given ones; with a stand-in platform they name its address. A
// second World over a shared stand-in is another process of the same installation.
struct World {
  explicit World(Platform platform = Platform::standin, base::Settings base = ::test::settings())
      : wiring(std::move(base)) {
    if (platform == Platform::standin) {
      own_standin_ = std::make_unique<::standin::Standin>(settings);
      use(*own_standin_);
    }
  }
  explicit World(::standin::Standin& shared, base::Settings base = ::test::settings())
      : wiring(std::move(base)) {
    use(shared);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // The stand-in platform; only for a world that has one.
  ::standin::Standin& standin() const {
    if (standin_ == nullptr) throw std::logic_error("this world has no stand-in platform");
    return *standin_;
  }

  // The process's services, as the service wires them. The names below are the parts that tests
  // reach and change directly.
  brimor::Wiring wiring;
  base::Settings& settings = wiring.settings;
  io::Database& database = wiring.database;
  io::Cache& cache = wiring.cache;
  io::RabbitMQPublisher& publisher = wiring.publisher;
  voskel::Outbox& outbox = wiring.outbox;
  voskel::TaskQueue& tasks = wiring.tasks;
  io::ProxyTable& proxies = wiring.proxies;
  io::HttpClient& http = wiring.http;
  gantrel::RecordApi& record_api = wiring.record_api;
  gantrel::Notifier& notifier = wiring.notifier;
  gantrel::Audit& audit = wiring.audit;
  workflow::Services& services = wiring.services;

 private:
  void use(::standin::Standin& platform) {
    standin_ = &platform;
    settings.gantrel_url = platform.url();
  }

  std::unique_ptr<::standin::Standin> own_standin_;
  ::standin::Standin* standin_ = nullptr;
};

}  // namespace test
