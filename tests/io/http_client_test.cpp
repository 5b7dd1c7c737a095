#include "io/http_client.h"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/deadline.h"
#include "base/error.h"
#include "io/http_server.h"
#include "support/threads.h"

BRIMOR_CONCURRENT_TESTS("HttpClient.ReusesItsConnection",
                        "HttpClientTest.IsSafeToShareBetweenThreads");

namespace io {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Pair;

// The kind of the base::Error that `call` throws, or "" when it throws none.
template <class Call>
std::string error_kind(Call call) {
  try {
    call();
  } catch (const base::Error& error) {
    return error.kind();
  }
  return "";
}

// A port on which nothing listens.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// A loopback server that records what it was sent and answers by the path.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpResponse answer(const HttpRequest& request) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(request);
    }
    if (request.target == "/redirect") return {.status = 302, .headers = {{"Location", "/final"}}};
    if (request.target == "/to-ftp") {
      return {.status = 302, .headers = {{"Location", "ftp://127.0.0.1/file"}}};
    }
    if (request.target == "/loop") return {.status = 302, .headers = {{"Location", "/loop"}}};
    if (request.target == "/slow") released.wait();
    if (request.target == "/big") return {.body = std::string(1 << 20, 'b')};
    if (request.target == "/gone") return {.status = 404, .body = std::string(1 << 20, 'e')};
    return {.status = 200,
            .headers = {{"X-Answer", "yes"}, {"Content-Type", "text/plain"}},
            .body = request.method + " " + request.target + " " + request.body};
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
  }

  HttpRequest last_seen() {
    std::lock_guard lock(mutex);
    return seen.back();
  }

  void TearDown() override { release.set_value(); }

  std::mutex mutex;
  std::vector<HttpRequest> seen;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  HttpServer server{
      {"127.0.0.1", 0}, 4, [this](const HttpRequest& request) { return answer(request); }};
  ProxyTable proxies;
  HttpClient client{proxies};
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndCollectsTheAnswer) {
  const auto response = client.send({.method = "PUT",
                                     .target = url("/put?q={\"a\":1}"),
                                     .headers = {{"X-User", "someone"}, {"X-Empty", ""}},
                                     .body = "payload"});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "PUT /put?q={\"a\":1} payload");
  EXPECT_THAT(response.headers, Contains(Pair("X-Answer", "yes")));
  const auto sent = last_seen();
  EXPECT_EQ(find_header(sent.headers, "X-User"), "someone");
  EXPECT_EQ(find_header(sent.headers, "X-Empty"), "");
  // No form type is made up for a body that the caller did not label.
  EXPECT_EQ(find_header(sent.headers, "Content-Type"), std::nullopt);
  EXPECT_EQ(find_header(sent.headers, "Expect"), std::nullopt);
}

TEST_F(HttpClientTest, FollowsRedirectsOnlyWhenAsked) {
  const auto kept = client.send({.target = url("/redirect")});
  EXPECT_EQ(kept.status, 302);
  EXPECT_THAT(kept.headers, Contains(Pair("Location", "/final")));

  const auto followed = client.send({.target = url("/redirect")}, {.follow_redirects = true});
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "GET /final ");
  // Only the final answer's headers are kept.
  EXPECT_THAT(followed.headers, ::testing::Not(Contains(Pair("Location", "/final"))));

  EXPECT_EQ(error_kind([&] { client.send({.target = url("/loop")}, {.follow_redirects = true}); }),
            "ConnectionError");
}

TEST_F(HttpClientTest, DownloadsHandTheBodyOverPieceByPiece) {
  std::string received;
  int pieces = 0;
  const HttpClient::BodySink sink = [&](std::string_view piece) {
    received += piece;
    ++pieces;
  };
  const auto big = client.download({.target = url("/big")}, {}, sink);
  EXPECT_EQ(big.status, 200);
  EXPECT_TRUE(big.body.empty());
  EXPECT_EQ(received, std::string(1 << 20, 'b'));
  EXPECT_GT(pieces, 1);

  received.clear();
  const auto followed =
      client.download({.target = url("/redirect")}, {.follow_redirects = true}, sink);
  EXPECT_EQ(received, "GET /final ");

  received.clear();
  const auto gone = client.download({.target = url("/gone")}, {}, sink);
  EXPECT_EQ(gone.status, 404);
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(gone.body, std::string(HttpClient::kErrorBodyLimit, 'e'));

  EXPECT_THROW(client.download({.target = url("/big")}, {},
                               [](std::string_view) { throw std::runtime_error("disk full"); }),
               std::runtime_error);
  // The handle that the failed transfer used serves the next request.
  EXPECT_EQ(client.send({.target = url("/after")}).body, "GET /after ");
}

// The message of the base::Error that `call` throws, or "" when it throws none.
template <class Call>
std::string error_text(Call call) {
  try {
    call();
  } catch (const base::Error& error) {
    return error.kind() + ": " + error.message();
  }
  return "";
}

TEST_F(HttpClientTest, StopsReadingAnAnswerOnceItPassesItsLimit) {
  constexpr std::int64_t kMiB = 1 << 20;
  HttpClient bound(proxies, {.answer_bytes = kMiB - 1, .download_bytes = kMiB / 2});
  std::int64_t written = 0;
  const HttpClient::BodySink sink = [&](std::string_view piece) {
    written += static_cast<std::int64_t>(piece.size());
  };
  EXPECT_THAT(error_text([&] { bound.send({.target = url("/big")}); }),
              HasSubstr("HTTPError: The answer's body is larger than 1048575 bytes, the most that "
                        "is read of one (HTTP_ANSWER_LIMIT_MB)"));
  EXPECT_THAT(error_text([&] { bound.download({.target = url("/big")}, {}, sink); }),
              HasSubstr("larger than 524288 bytes, the most that is read of one "
                        "(HTTP_DOWNLOAD_LIMIT_MB)"));
  EXPECT_LE(written, kMiB / 2);
  // Up to the limit all is read, and the limit holds for each answer on its own.
  HttpClient exact(proxies, {.answer_bytes = kMiB, .download_bytes = kMiB});
  EXPECT_EQ(exact.send({.target = url("/big")}).body.size(), kMiB);
  EXPECT_EQ(exact.send({.target = url("/big")}).body.size(), kMiB);
  written = 0;
  exact.download({.target = url("/big")}, {}, sink);
  EXPECT_EQ(written, kMiB);
  EXPECT_EQ(bound.send({.target = url("/after")}).body, "GET /after ");
}

TEST_F(HttpClientTest, RefusesSchemesOtherThanHttpAndHttps) {
  for (const std::string target : {"file:///etc/passwd", "ftp://127.0.0.1/", "FILE:///etc/hosts",
                                   "gopher://127.0.0.1/", "127.0.0.1/no-scheme"}) {
    EXPECT_EQ(error_kind([&] { client.send({.target = target}); }), "ValueError") << target;
  }
  EXPECT_EQ(
      error_kind([&] { client.send({.target = url("/to-ftp")}, {.follow_redirects = true}); }),
      "ValueError");
}

TEST_F(HttpClientTest, TellsTheDeadlineFromItsOwnTimeout) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(client.send({.target = url("/slow")}, {.deadline = base::Deadline::after(200ms)}),
               base::SoftTimeLimitExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  try {
    client.send({.target = url("/slow")},
                {.deadline = base::Deadline::after(60s), .timeout = 200ms});
    FAIL() << "no time-out";
  } catch (const base::SoftTimeLimitExceeded&) {
    FAIL() << "the time-out was taken for the deadline";
  } catch (const base::Error& error) {
    EXPECT_EQ(error.kind(), "ConnectionError");
  }

  // A deadline that has passed already stops the request before it is sent.
  const auto before = [&] {
    std::lock_guard lock(mutex);
    return seen.size();
  }();
  EXPECT_THROW(client.send({.target = url("/")}, {.deadline = base::Deadline::after(0us)}),
               base::SoftTimeLimitExceeded);
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.size(), before);
}

TEST_F(HttpClientTest, ThrowsConnectionErrorWhenNothingAnswers) {
  try {
    client.send({.target = "http://127.0.0.1:" + std::to_string(closed_port()) + "/"});
    FAIL() << "no error";
  } catch (const base::Error& error) {
    EXPECT_EQ(error.kind(), "ConnectionError");
    EXPECT_THAT(error.what(), HasSubstr("onnect"));
  }
}

TEST_F(HttpClientTest, SendsThroughTheProxyThatTheTableNames) {
  // Nothing listens there, so only the proxy can answer.
  const std::string target = "http://127.0.0.1:" + std::to_string(closed_port()) + "/path?x=1";
  proxies.set("HTTP_PROXY", url(""));
  EXPECT_EQ(client.send({.target = target}).body, "GET " + target + " ");

  proxies.set("NO_PROXY", "localhost,127.0.0.1");
  EXPECT_EQ(error_kind([&] { client.send({.target = target}); }), "ConnectionError");

  // The lower-case form wins, and what the table no longer holds is not used.
  proxies.erase("NO_PROXY");
  proxies.set("http_proxy", "http://127.0.0.1:" + std::to_string(closed_port()));
  EXPECT_EQ(error_kind([&] { client.send({.target = target}); }), "ConnectionError");
  proxies.erase("http_proxy");
  EXPECT_EQ(client.send({.target = target}).body, "GET " + target + " ");
  proxies.erase("HTTP_PROXY");
  EXPECT_EQ(error_kind([&] { client.send({.target = target}); }), "ConnectionError");
  EXPECT_EQ(client.send({.target = url("/direct")}).body, "GET /direct ");
}

TEST_F(HttpClientTest, IsSafeToShareBetweenThreads) {
  std::vector<std::future<int>> results;
  for (int i = 0; i < 8; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      int good = 0;
      for (int j = 0; j < 20; ++j) {
        const auto path = "/t" + std::to_string(i) + "/" + std::to_string(j);
        if (client.send({.target = url(path)}).body == "GET " + path + " ") ++good;
      }
      return good;
    }));
  }
  for (auto& result : results) EXPECT_EQ(result.get(), 20);
}

// A server that accepts one connection only and answers two requests on it: a client that does not
// reuse its connection waits for an answer that never comes.
TEST(HttpClient, ReusesItsConnection) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const auto port = acceptor.local_endpoint().port();
  std::thread server([&] {
    auto socket = acceptor.accept();
    std::string buffer;
    for (int answered = 0; answered < 2;) {
      char chunk[4096];
      buffer.append(chunk, socket.read_some(asio::buffer(chunk)));
      if (const auto end = buffer.find("\r\n\r\n"); end != std::string::npos) {
        buffer.erase(0, end + 4);
        asio::write(socket,
                    asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")));
        ++answered;
      }
    }
  });
  ProxyTable proxies;
  HttpClient client(proxies);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(client.send({.target = url}, {.timeout = 5s}).body, "ok");
  EXPECT_EQ(client.send({.target = url}, {.timeout = 5s}).body, "ok");
  server.join();
}

}  // namespace
}  // namespace io
