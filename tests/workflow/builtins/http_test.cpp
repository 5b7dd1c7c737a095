#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/deadline.h"
#include "base/error.h"
#include "base/json.h"
#include "io/http_server.h"
#include "workflow/builtins/library.h"
#include "world.h"

namespace workflow::builtins {
namespace {

using namespace std::chrono_literals;
using base::List;
using base::Map;
using base::Value;
using ::testing::HasSubstr;

class ApiCall : public test::OneStep {
 protected:
  ApiCall() { add_library_steps(table); }
  ~ApiCall() override {
    {
      const std::scoped_lock lock(mutex);
      released = true;
    }
    wake.notify_all();
  }

  io::HttpResponse answer(const io::HttpRequest& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (path == "/json") {
      return {.headers = {{"Content-Type", "application/json"}}, .body = R"({"a": [1, 2]})"};
    }
    if (path == "/text") return {.body = "plain text"};
    if (path == "/empty") return {.status = 204};
    if (path == "/fail") return {.status = 503, .body = "down for a while"};
    if (path == "/free") {
      // Sibling branches go on while a step waits for its answer.
      const bool free = family->mutex().try_lock();
      if (free) family->mutex().unlock();
      return {.body = base::to_json(Map{{"free", free}})};
    }
    if (path == "/hold") {
      std::unique_lock lock(mutex);
      wake.wait_for(lock, 30s, [&] { return released; });
      return {.body = "late"};
    }
    Map headers;
    for (const auto& [name, value] : request.headers) headers.set(name, value);
    return {.body = base::to_json(Map{{"method", request.method},
                                      {"target", request.target},
                                      {"headers", headers},
                                      {"body", request.body}})};
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
  }

  Value result(Map kwargs, base::Deadline deadline = {}) {
    return result_of(call(table, "api_call", std::move(kwargs), deadline));
  }

  base::Error failure(Map kwargs, base::Deadline deadline = {}) {
    try {
      call(table, "api_call", std::move(kwargs), deadline);
    } catch (const base::Error& error) {
      return error;
    }
    ADD_FAILURE() << "api_call did not fail";
    return {"None", ""};
  }

  std::mutex mutex;
  std::condition_variable wake;
  bool released = false;
  io::HttpServer server{
      {"127.0.0.1", 0}, 4, [this](const io::HttpRequest& request) { return answer(request); }};
};

TEST_F(ApiCall, GivesDecodedJsonOrText) {
  EXPECT_EQ(result({{"url", url("/json")}}), Value(Map{{"a", List{1, 2}}}));
  EXPECT_EQ(result({{"url", url("/text")}}), Value("plain text"));
  EXPECT_EQ(result({{"url", url("/empty")}}), Value());
}

TEST_F(ApiCall, SendsMethodQueryHeadersAndBody) {
  const Value sent = result({{"url", url("/echo?fixed=1")},
                             {"method", "post"},
                             {"params", Map{{"q", "a b"}, {"n", 2}, {"many", List{"x", "y"}}}},
                             {"headers", Map{{"X-Token", "t-1"}}},
                             {"body", Map{{"name", "alert"}}}});
  EXPECT_EQ(sent["method"], Value("POST"));
  EXPECT_EQ(sent["target"], Value("/echo?fixed=1&q=a%20b&n=2&many=x&many=y"));
  EXPECT_EQ(sent["headers"]["X-Token"], Value("t-1"));
  EXPECT_EQ(sent["headers"]["Content-Type"], Value("application/json"));
  EXPECT_EQ(base::parse_json(sent["body"].as_text()), Value(Map{{"name", "alert"}}));

  const Value text = result({{"url", url("/echo")}, {"method", "PUT"}, {"body", "raw"}});
  EXPECT_EQ(text["body"], Value("raw"));
  EXPECT_TRUE(text["headers"]["Content-Type"].is_null());
}

TEST_F(ApiCall, FailsOnAnErrorStatus) {
  const base::Error error = failure({{"url", url("/fail")}});
  EXPECT_EQ(error.kind(), "HTTPError");
  EXPECT_THAT(error.what(), HasSubstr("503"));
  EXPECT_THAT(error.what(), HasSubstr("down for a while"));
}

TEST_F(ApiCall, RefusesWhatIsNoHttpCallAndNamesTheArgument) {
  const struct {
    Map kwargs;
    std::string_view named;
  } cases[] = {
      {{{"url", "ftp://127.0.0.1/file"}}, "'url'"},
      {{{"url", "file:///etc/passwd"}}, "'url'"},
      {{{"url", "127.0.0.1/no-scheme"}}, "'url'"},
      {{}, "'url'"},
      {{{"url", 5}}, "'url'"},
      {{{"url", url("/json")}, {"method", "BREW"}}, "'method'"},
      {{{"url", url("/json")}, {"params", "q=1"}}, "'params'"},
      {{{"url", url("/json")}, {"headers", List{"X: 1"}}}, "'headers'"},
      {{{"url", url("/json")}, {"timeout", -1}}, "'timeout'"},
  };
  for (const auto& each : cases) {
    const base::Error error = failure(each.kwargs);
    EXPECT_THAT(error.what(), HasSubstr(each.named)) << Value(each.kwargs);
  }
}

TEST_F(ApiCall, ReleasesTheFamilyWhileItWaits) {
  EXPECT_EQ(result({{"url", url("/free")}}), Value(Map{{"free", true}}));
}

TEST_F(ApiCall, EndsWithinTheTasksDeadline) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(result({{"url", url("/hold")}}, base::Deadline::after(300ms)),
               base::SoftTimeLimitExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace workflow::builtins
