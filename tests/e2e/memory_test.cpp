// Big transfers go to disk as they arrive and out as they are read, and a big playbook costs a few
// times its size: the processes that handle them stay small.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "base/text.h"
#include "base/value.h"
#include "e2e/service.h"
#include "support/daemons.h"

namespace e2e {
namespace {

using base::Value;

constexpr std::int64_t kMiB = 1024 * 1024;

// Answers every request with `size` bytes made up as they are sent; nothing of it is kept.
class Generator {
 public:
  explicit Generator(std::int64_t size)
      : size_(size), listener_(test::Socket::listening()), port_(listener_.port()) {
    thread_ = std::thread([this] { serve(); });
  }
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;
  ~Generator() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}/big.bin", port_); }
  std::int64_t sent() const { return sent_; }
  // Whether a receiver went away before the end of its answer.
  bool broken() const { return broken_; }

 private:
  void serve() {
    while (true) {
      const int fd = ::accept(listener_.fd(), nullptr, nullptr);
      if (fd < 0) return;
      test::Socket peer(fd);
      while (const auto line = peer.line()) {
        if (line->empty()) break;
      }
      try {
        peer.send(
            fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                        "Content-Length: {}\r\nConnection: close\r\n\r\n",
                        size_));
        std::string piece(256 * 1024, '\0');
        for (std::int64_t left = size_; left > 0;) {
          const auto now = static_cast<std::size_t>(std::min<std::int64_t>(left, piece.size()));
          piece[0] = static_cast<char>(left);  // no two pieces alike
          peer.send(piece.substr(0, now));
          left -= static_cast<std::int64_t>(now);
          sent_ += static_cast<std::int64_t>(now);
        }
      } catch (const std::exception&) {
        // The worker went away before the end.
        broken_ = true;
      }
    }
  }

  std::int64_t size_;
  test::Socket listener_;
  int port_;
  std::thread thread_;
  std::atomic<std::int64_t> sent_ = 0;
  std::atomic<bool> broken_ = false;
};

// Takes one request and drops its body; answers {"received": the body's size in bytes}.
class Drain {
 public:
  Drain() : listener_(test::Socket::listening()), port_(listener_.port()) {
    thread_ = std::thread([this] { serve(); });
  }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
  ~Drain() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}/drain", port_); }

 private:
  void serve() {
    while (true) {
      const int fd = ::accept(listener_.fd(), nullptr, nullptr);
      if (fd < 0) return;
      test::Socket peer(fd);
      std::int64_t length = 0;
      while (const auto line = peer.line()) {
        if (line->empty()) break;
        if (base::to_lower(line->substr(0, 15)) == "content-length:") {
          length = std::stoll(line->substr(15));
        }
      }
      const std::string answer = fmt::format(R"({{"received": {}}})", peer.skip(length));
      peer.send(
          fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                      answer.size(), answer));
    }
  }

  test::Socket listener_;
  int port_;
  std::thread thread_;
};

// The most resident memory that the process has held, in bytes (VmHWM).
std::int64_t peak_resident(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// The resident memory that the process holds now, in bytes (VmRSS).
std::int64_t resident(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// Sets the process's peak back to what it holds now.
void reset_peak(pid_t pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

// A definition of about `size` bytes: `steps` steps beside the trigger, their arguments sharing
// the bytes, none of them reached by a route.
std::string large_definition(std::int64_t size, int steps, bool many_values) {
  Playbook playbook("large");
  const std::int64_t each = size / steps;
  for (int at = 0; at < steps; ++at) {
    base::Map arguments{{"script", "no_op"}};
    if (many_values) {
      base::List numbers;
      for (std::int64_t n = 0; n < each / 8; ++n) numbers.emplace_back(1000000 + n);
      arguments.set("numbers", std::move(numbers));
    } else {
      arguments.set("note", std::string(static_cast<std::size_t>(each), 'x'));
    }
    playbook.step(fmt::format("s{}", at), std::move(arguments));
  }
  return playbook.json();
}

TEST(Memory, ALargeDefinitionCostsWebAndTheWorkerASmallMultipleOfItsSize) {
  constexpr std::int64_t kSize = 10 * kMiB;
  Service service;
  service.start("web");
  service.start("worker");
  (void)run_to_end(service, Playbook("idle").json());
  struct Shape {
    const char* name;
    int steps;
    bool many_values;
  };
  for (const Shape shape : {Shape{"many steps", 9000, false}, Shape{"few large texts", 10, false},
                            Shape{"many small values", 10, true}}) {
    const std::string definition = large_definition(kSize, shape.steps, shape.many_values);
    const pid_t web = service.process("web").pid();
    const pid_t worker = service.process("worker").pid();
    const std::int64_t web_before = resident(web);
    const std::int64_t worker_before = resident(worker);
    reset_peak(web);
    reset_peak(worker);
    const std::string task_id = start_playbook(service, definition);
    // No route leaves the trigger, so the run is refused once it is read.
    ASSERT_TRUE(eventually(
        [&] {
          const std::string state =
              service
                  .call("GET", fmt::format("/wf/workflow/healthcheck/job/{}/", task_id), "", false)
                  .json()["status"]
                  .text();
          return state == "success" || state == "failure";
        },
        std::chrono::seconds(120)))
        << shape.name;
    const auto size = static_cast<double>(definition.size());
    const double web_cost = static_cast<double>(peak_resident(web) - web_before) / size;
    const double worker_cost = static_cast<double>(peak_resident(worker) - worker_before) / size;
    std::printf("%s, %.1f MiB: web %.1f times its size, the worker %.1f times\n", shape.name,
                size / kMiB, web_cost, worker_cost);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(web_cost, 12) << shape.name;
    EXPECT_LT(worker_cost, 16) << shape.name;
#endif
  }
}

TEST(Memory, AWorkerThatDownloadsAndUploads500MiBStaysUnder100MiB) {
  constexpr std::int64_t kSize = 500 * kMiB;
  Service service;
  service.start("web");
  service.start("worker");
  Generator generator(kSize);
  Drain drain;
  // What the worker holds once it is up, before the download.
  const Outcome idle = run_to_end(service, Playbook("idle").json());
  const std::int64_t before = peak_resident(service.process("worker").pid());
  const Outcome outcome =
      run_to_end(service,
                 Playbook("big download")
                     .step("download", base::Map{{"script", "download_file_from_url"},
                                                 {"url", generator.url()},
                                                 {"timeout", 300}})
                     .step("upload", base::Map{{"script", "upload_to_url"},
                                               {"url", drain.url()},
                                               {"file_path", "{{ vars.steps.download.path }}"},
                                               {"multipart", false},
                                               {"timeout", 300}})
                     .chain({"start", "download", "upload"})
                     .json(),
                 std::chrono::seconds(300));
  const std::int64_t peak = peak_resident(service.process("worker").pid());
  RecordProperty("worker_peak_resident_bytes", std::to_string(peak));
  std::printf("the worker's peak resident memory: %.1f MiB before, %.1f MiB after the transfers\n",
              static_cast<double>(before) / kMiB, static_cast<double>(peak) / kMiB);
  EXPECT_EQ(idle.run["status"], Value("finished"));
  ASSERT_EQ(outcome.run["status"], Value("finished")) << outcome.run["result"].repr();
  EXPECT_EQ(outcome.step("download")["result"]["size"], Value(kSize));
  EXPECT_EQ(generator.sent(), kSize);
  EXPECT_EQ(outcome.step("upload")["result"], Value(base::Map{{"received", kSize}}));
  EXPECT_FALSE(generator.broken());
  EXPECT_GT(before, 0);
  // The download adds next to nothing; the whole worker stays small, but for the sanitizers'
  // shadow memory, which alone is more than that.
  EXPECT_LT(peak - before, 20 * kMiB);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak, 100 * kMiB);
#endif
}

// A server that answers far more than a step reads: the step fails with the limit's error, the
// worker reads no further and stays small, and the task beside it finishes.
TEST(Memory, AStepStopsReadingAnAnswerAtItsLimitAndTheWorkerGoesOn) {
  constexpr std::int64_t kSize = 512 * kMiB;
  Service service({{"HTTP_ANSWER_LIMIT_MB", "8"}, {"HTTP_DOWNLOAD_LIMIT_MB", "16"}});
  service.start("web");
  service.start("worker");
  Generator answers(kSize);
  Generator downloads(kSize);
  run_to_end(service, Playbook("idle").json());
  const std::int64_t before = peak_resident(service.process("worker").pid());
  const std::string called = start_playbook(
      service, Playbook("big answer")
                   .step("call", base::Map{{"script", "api_call"}, {"url", answers.url()}})
                   .chain({"start", "call"})
                   .json());
  const std::string downloaded = start_playbook(
      service, Playbook("big download")
                   .step("download",
                         base::Map{{"script", "download_file_from_url"}, {"url", downloads.url()}})
                   .chain({"start", "download"})
                   .json());
  const Outcome beside = run_to_end(
      service, Playbook("beside")
                   .step("set", base::Map{{"script", "set"}, {"name", "x"}, {"value", 1}})
                   .chain({"start", "set"})
                   .json());
  const Outcome call = wait_for_run(service, called, std::chrono::seconds(120));
  const Outcome download = wait_for_run(service, downloaded, std::chrono::seconds(120));
  const std::int64_t peak = peak_resident(service.process("worker").pid());
  EXPECT_EQ(beside.run["status"], Value("finished"));
  EXPECT_EQ(call.run["status"], Value("failed"));
  EXPECT_THAT(call.run["result"].repr(),
              ::testing::HasSubstr("larger than 8 MiB, the most that is read of one "
                                   "(HTTP_ANSWER_LIMIT_MB)"));
  EXPECT_EQ(download.run["status"], Value("failed"));
  EXPECT_THAT(download.run["result"].repr(),
              ::testing::HasSubstr("larger than 16 MiB, the most that is read of one "
                                   "(HTTP_DOWNLOAD_LIMIT_MB)"));
  // What the sockets between them buffer comes on top of the limits.
  EXPECT_LT(answers.sent(), 64 * kMiB);
  EXPECT_LT(downloads.sent(), 64 * kMiB);
  EXPECT_LT(peak - before, 48 * kMiB);
  EXPECT_TRUE(service.process("worker").running());
}

}  // namespace
}  // namespace e2e
