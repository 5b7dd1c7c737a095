// Measures the service from outside, as a client meets it: playbooks posted to a running
// service (scripts/run), timed from the first POST until every run has ended.
//
//   brimor-bench-runs               prints every measure below, side by side
//
// It reads the service's address and keys as `brimor call` does (scripts/brimor sets them).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/json.h"
#include "base/settings.h"
#include "gantrel/signing.h"
#include "io/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;

class Client {
 public:
  explicit Client(const base::Settings& settings) : settings_(settings), http_(proxies_) {}

  base::Value call(const std::string& method, const std::string& path, const std::string& body) {
    io::HttpRequest request{.method = method,
                            .target = fmt::format("http://{}:{}{}", settings_.http_listen.host,
                                                  settings_.http_listen.port, path),
                            .body = body};
    if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    gantrel::sign(request, base::Value(), gantrel::Keys::of(settings_));
    const io::HttpResponse response = http_.send(request);
    if (response.status >= 400) {
      throw std::runtime_error(fmt::format("{} {}: {}", method, path, response.status));
    }
    return base::parse_json(response.body);
  }

 private:
  const base::Settings& settings_;
  io::ProxyTable proxies_;
  io::HttpClient http_;
};

// A chain of `steps` steps after the trigger, each setting a variable from the one before.
std::string chain(int steps) {
  base::List list{
      base::Map{{"@id", "/s/0"}, {"name", "start"}, {"arguments", base::Map{{"script", "no_op"}}}}};
  base::List routes;
  for (int at = 1; at <= steps; ++at) {
    list.emplace_back(base::Map{
        {"@id", fmt::format("/s/{}", at)},
        {"name", fmt::format("step {}", at)},
        {"arguments",
         base::Map{{"script", "set"}, {"name", "n"}, {"value", "{{ (vars.n or 0) + 1 }}"}}}});
    routes.emplace_back(base::Map{{"sourceStep", fmt::format("/s/{}", at - 1)},
                                  {"targetStep", fmt::format("/s/{}", at)}});
  }
  return base::to_json(base::Map{{"@id", fmt::format("/api/3/workflows/bench-chain-{}", steps)},
                                 {"name", "bench chain"},
                                 {"triggerStep", "/s/0"},
                                 {"steps", list},
                                 {"routes", routes}});
}

// One loop step over `items` items.
std::string loop(int items) {
  base::List list{
      base::Map{{"@id", "/s/0"}, {"name", "start"}, {"arguments", base::Map{{"script", "no_op"}}}},
      base::Map{{"@id", "/s/1"},
                {"name", "loop"},
                {"arguments",
                 base::Map{{"script", "set_result"},
                           {"for_each",
                            base::Map{{"item", fmt::format("{{{{ range({}) | list }}}}", items)}}},
                           {"result", "{{ vars.item * 2 }}"}}}}};
  base::List routes{base::Map{{"sourceStep", "/s/0"}, {"targetStep", "/s/1"}}};
  return base::to_json(base::Map{{"@id", fmt::format("/api/3/workflows/bench-loop-{}", items)},
                                 {"name", "bench loop"},
                                 {"triggerStep", "/s/0"},
                                 {"steps", list},
                                 {"routes", routes}});
}

// Posts `runs` starts of the definition from `clients` threads, and waits for each task to end.
// Gives the seconds from the first POST until the last run ended.
double drive(const base::Settings& settings, const std::string& definition, int runs, int clients) {
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int client = 0; client < clients; ++client) {
    threads.emplace_back([&] {
      Client http(settings);
      for (int run = next++; run < runs; run = next++) {
        const std::string task_id =
            http.call("POST", "/wf/workflow/start/", definition)["task_id"].as_text();
        for (;;) {
          const std::string state =
              http.call("GET", "/wf/workflow/healthcheck/job/" + task_id + "/", "")["status"]
                  .text();
          if (state == "success") break;
          if (state == "failure" || state == "revoked") {
            ++failed;
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (failed > 0) fmt::print(stderr, "bench: {} runs failed\n", failed.load());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  try {
    const base::Settings settings = base::Settings::load();
    const std::string ten = chain(10);
    drive(settings, ten, 20, 4);  // warm up: layouts, prepared statements, caches

    const int runs = 400;
    const double busy = drive(settings, ten, runs, 16);
    fmt::print("ten-step runs, POST to finished, 16 clients: {:.1f} runs/s ({} runs in {:.2f} s)\n",
               runs / busy, runs, busy);

    const double one_ten = drive(settings, ten, 5, 1) / 5;
    const std::string thousand = chain(1000);
    const double one_thousand = drive(settings, thousand, 1, 1);
    fmt::print("time per step: {:.2f} ms at 10 steps, {:.2f} ms at 1,000 steps (ratio {:.2f})\n",
               one_ten / 10 * 1000, one_thousand / 1000 * 1000,
               (one_thousand / 1000) / (one_ten / 10));

    const double hundred = drive(settings, loop(100), 3, 1) / 3;
    const double ten_thousand = drive(settings, loop(10000), 1, 1);
    fmt::print(
        "time per iteration: {:.3f} ms at 100 items, {:.3f} ms at 10,000 items (ratio {:.2f})\n",
        hundred / 100 * 1000, ten_thousand / 10000 * 1000,
        (ten_thousand / 10000) / (hundred / 100));
    return 0;
  } catch (const std::exception& error) {
    fmt::print(stderr, "bench: {}\n", error.what());
    return 1;
  }
}
