#include "io/http_server.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "support/threads.h"

BRIMOR_CONCURRENT_TESTS("HttpServer.", "HttpServerTest.");

namespace io {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;

// A client that writes raw bytes and reads answers, for what a well-behaved client never sends.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::address_v4::loopback(), port});
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // Blocks until a whole answer came, or throws when the connection closes first.
  http::response<http::string_body> receive() {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }

  // The answer to a HEAD request, which has no body whatever its Content-Length says.
  http::response<http::string_body> receive_head() {
    http::response_parser<http::string_body> parser;
    parser.skip(true);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }

  // True once the server has closed the connection.
  bool closed_by_server() {
    beast::error_code ec;
    char byte;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n\r\n";
}

// A server whose handler echoes the request and counts the calls.
class HttpServerTest : public ::testing::Test {
 protected:
  HttpResponse echo(const HttpRequest& request) {
    ++calls;
    {
      std::lock_guard lock(mutex);
      last = request;
    }
    return {.status = 200,
            .headers = {{"X-Method", request.method}},
            .body = request.target + "|" + request.body};
  }

  HttpRequest last_request() {
    std::lock_guard lock(mutex);
    return last;
  }

  std::atomic<int> calls = 0;
  std::mutex mutex;
  HttpRequest last;
  HttpServer server{
      {"127.0.0.1", 0}, 4, [this](const HttpRequest& request) { return echo(request); }};
};

TEST_F(HttpServerTest, AnswersOnTheChosenPortAndKeepsTheConnectionAlive) {
  ASSERT_NE(server.port(), 0);
  RawClient client(server.port());
  client.send(get("/first") +
              "POST /second HTTP/1.1\r\nHost: test\r\nContent-Length: 4\r\n\r\nbody");
  const auto first = client.receive();
  const auto second = client.receive();
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first.body(), "/first|");
  EXPECT_TRUE(first.keep_alive());
  EXPECT_EQ(second.body(), "/second|body");
  EXPECT_EQ(second[http::field::content_length], "12");
  EXPECT_EQ(second["X-Method"], "POST");
  client.send(get("/third"));
  EXPECT_EQ(client.receive().body(), "/third|");
  EXPECT_EQ(calls, 3);
}

TEST_F(HttpServerTest, HandsOverTheTargetExactlyAsSentAndTheHeaders) {
  const std::string target = R"(/wf/api/?timeWindow={"type":"diff"}&name='a'&x=%7B|^`)";
  RawClient client(server.port());
  client.send("GET " + target + " HTTP/1.1\r\nHost: test\r\nX-User: someone\r\n\r\n");
  EXPECT_EQ(client.receive().body(), target + "|");
  const auto request = last_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(find_header(request.headers, "x-user"), "someone");
}

TEST_F(HttpServerTest, RefusesBadRequestsWithoutCallingTheHandler) {
  struct Case {
    std::string request;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", 400, "Malformed"},
      {"\x01\x02\x03 / HTTP/1.1\r\n\r\n", 400, "Malformed"},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400, "Malformed"},
      {"POST / HTTP/1.1\r\nContent-Length: twelve\r\n\r\n", 400, "Malformed"},
      {"GET / HTTP/9\r\n\r\n", 400, "Malformed"},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n", 431, "large"},
      // Refused on the declared length alone: the body is never sent.
      {"POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\nstart of a body", 413,
       "The body is larger than 64 MiB."},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999\r\nExpect: 100-continue\r\n\r\n", 413,
       "The body is larger than 64 MiB."},
  };
  for (const auto& [request, status, text] : cases) {
    SCOPED_TRACE(request.substr(0, 60));
    RawClient client(server.port());
    client.send(request);
    const auto response = client.receive();
    EXPECT_EQ(response.result_int(), status);
    EXPECT_EQ(response[http::field::content_type], "application/json");
    EXPECT_THAT(base::parse_json(response.body())["message"].as_text(), HasSubstr(text));
    EXPECT_FALSE(response.keep_alive());
    EXPECT_TRUE(client.closed_by_server());
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(HttpServerTest, TakesABodyOfExactlyTheLimitAfterAskingForIt) {
  const std::string body(64 * 1024 * 1024, 'x');
  RawClient client(server.port());
  client.send("PUT /big HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(client.receive().result_int(), 100);
  client.send(body);
  const auto response = client.receive();
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body().size(), std::string("/big|").size() + body.size());
}

TEST(HttpServer, AnswersFiveHundredWhenTheHandlerThrowsAndGoesOn) {
  HttpServer server({"127.0.0.1", 0}, 2, [](const HttpRequest& request) -> HttpResponse {
    if (request.target == "/error") throw base::Error("ValueError", "secret detail");
    if (request.target == "/other") throw std::runtime_error("anything");
    if (request.target == "/split") return {.status = 200, .headers = {{"X-Bad", "a\r\nb: c"}}};
    return {.status = 204};
  });
  for (const char* target : {"/error", "/other", "/split"}) {
    RawClient client(server.port());
    client.send(get(target));
    const auto response = client.receive();
    EXPECT_EQ(response.result_int(), 500) << target;
    EXPECT_EQ(response.body(), R"({"message":"Internal server error."})");
  }
  RawClient client(server.port());
  client.send(get("/fine"));
  EXPECT_EQ(client.receive().result_int(), 204);
}

TEST(HttpServer, OmitsTheBodyOfAnAnswerToHead) {
  HttpServer server({"127.0.0.1", 0}, 1, [](const HttpRequest&) {
    return HttpResponse{.status = 200, .body = "twelve bytes"};
  });
  RawClient client(server.port());
  client.send("HEAD / HTTP/1.1\r\nHost: test\r\n\r\n" + get("/"));
  const auto head = client.receive_head();
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[http::field::content_length], "12");
  // A body after the first answer would be read as the second one's status line.
  EXPECT_EQ(client.receive().body(), "twelve bytes");
}

TEST(HttpServer, ServesManyClientsWhileSilentAndSlowOnesHoldConnections) {
  HttpServer server({"127.0.0.1", 0}, 4, [](const HttpRequest& request) {
    return HttpResponse{.body = request.target};
  });
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.port()));
    // Half of them stop in the middle of a request.
    if (i % 2 == 1) idle.back()->send("POST /slow HTTP/1.1\r\nHost: test\r\nContent-Len");
  }
  std::atomic<int> answered = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&, i] {
      RawClient client(server.port());
      for (int j = 0; j < 20; ++j) {
        const auto target = "/c" + std::to_string(i) + "/" + std::to_string(j);
        client.send(get(target));
        if (client.receive().body() == target) ++answered;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered, 16 * 20);
}

// What the head check says of a path: "/refused/" is answered from the head, "/open/" has its body
// dropped, anything else is read whole.
HeadVerdict verdict_by_path(const HttpRequest& head) {
  if (head.target == "/refused/") {
    return {.refusal = HttpResponse{.status = 401, .body = R"({"message":"unsigned"})"}};
  }
  if (head.target == "/open/") return {.wants_body = false};
  return {};
}

TEST(HttpServer, AnswersFromTheHeadAloneWhenTheCheckRefusesAndDropsUnwantedBodies) {
  std::atomic<int> calls = 0;
  HttpServer server({"127.0.0.1", 0}, 2,
                    [&](const HttpRequest& request) {
                      ++calls;
                      return HttpResponse{.body = request.target + "|" + request.body};
                    },
                    {.check_head = verdict_by_path});
  for (const std::string expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect);
    // The 60 MiB are never sent: the answer comes without them.
    RawClient refused(server.port());
    refused.send("POST /refused/ HTTP/1.1\r\nHost: t\r\n" + expect +
                 "Content-Length: 62914560\r\n\r\n");
    const auto answer = refused.receive();
    EXPECT_EQ(answer.result_int(), 401);
    EXPECT_EQ(answer.body(), R"({"message":"unsigned"})");
    EXPECT_TRUE(refused.closed_by_server());
  }
  // A dropped body reaches no handler, and the connection goes on.
  RawClient open(server.port());
  open.send("POST /open/ HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\n\r\n" +
            std::string(1 << 20, 'x') +
            "POST /read/ HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
            "4\r\nbody\r\n0\r\n\r\n");
  EXPECT_EQ(open.receive().body(), "/open/|");
  EXPECT_EQ(open.receive().body(), "/read/|body");
  open.send(
      "POST /open/ HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nbody\r\n0\r\n\r\n" +
      get("/last"));
  EXPECT_EQ(open.receive().body(), "/open/|");
  EXPECT_EQ(open.receive().body(), "/last|");
  EXPECT_EQ(calls, 4);
}

TEST(HttpServer, ClosesConnectionsThatSendNoRequestInTime) {
  using namespace std::chrono_literals;
  HttpServer server({"127.0.0.1", 0}, 2, [](const HttpRequest&) { return HttpResponse{}; },
                    {.head_timeout = 300ms, .idle_timeout = 600ms, .body_timeout = 300ms});
  // Nothing sent: closed without an answer.
  RawClient silent(server.port());
  EXPECT_TRUE(silent.closed_by_server());
  // Begun and not finished: told why.
  struct Case {
    std::string sent;
    std::string says;
  };
  const Case cases[] = {{"GET / HTTP/1.1\r\nHost: te", "head"},
                        {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "body"}};
  for (const auto& [sent, says] : cases) {
    RawClient slow(server.port());
    slow.send(sent);
    const auto answer = slow.receive();
    EXPECT_EQ(answer.result_int(), 408) << sent;
    EXPECT_THAT(base::parse_json(answer.body())["message"].as_text(), HasSubstr(says));
    EXPECT_TRUE(slow.closed_by_server());
  }
  // A kept-alive connection may wait longer than a head may take, but not for ever.
  RawClient kept(server.port());
  kept.send(get("/"));
  EXPECT_EQ(kept.receive().result_int(), 200);
  EXPECT_TRUE(kept.closed_by_server());
}

TEST(HttpServer, MakesRoomByClosingTheConnectionThatHasWaitedLongest) {
  HttpServer server({"127.0.0.1", 0}, 2,
                    [](const HttpRequest& request) { return HttpResponse{.body = request.target}; },
                    // Only the cap closes connections here.
                    {.max_connections = 8, .head_timeout = std::chrono::hours(1)});
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 40; ++i) silent.push_back(std::make_unique<RawClient>(server.port()));
  RawClient late(server.port());
  late.send(get("/late"));
  EXPECT_EQ(late.receive().body(), "/late");
  // The first 33 made room for the 7 after them and the late one.
  for (int i = 0; i < 33; ++i) EXPECT_TRUE(silent[i]->closed_by_server()) << i;
  silent.back()->send(get("/kept"));
  EXPECT_EQ(silent.back()->receive().body(), "/kept");
}

TEST(HttpServer, ClosesANewConnectionWhenEveryOtherIsBusy) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> entered = 0;
  HttpServer server({"127.0.0.1", 0}, 2,
                    [&](const HttpRequest&) {
                      ++entered;
                      released.wait();
                      return HttpResponse{.body = "done"};
                    },
                    {.max_connections = 2, .head_timeout = std::chrono::hours(1)});
  RawClient first(server.port());
  RawClient second(server.port());
  first.send(get("/"));
  second.send(get("/"));
  while (entered < 2) std::this_thread::yield();
  RawClient third(server.port());
  EXPECT_TRUE(third.closed_by_server());
  release.set_value();
  EXPECT_EQ(first.receive().body(), "done");
  EXPECT_EQ(second.receive().body(), "done");
}

TEST(HttpServer, FinishesTheRequestsInHandWhenDestroyed) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto server =
      std::make_unique<HttpServer>(base::Endpoint{"127.0.0.1", 0}, 2, [&](const HttpRequest&) {
        entered.set_value();
        released.wait();
        return HttpResponse{.body = "done"};
      });
  const auto port = server->port();
  RawClient silent(port);
  RawClient busy(port);
  busy.send(get("/slow"));
  entered.get_future().wait();
  std::thread destroy([&] { server.reset(); });
  release.set_value();
  const auto response = busy.receive();
  destroy.join();
  EXPECT_EQ(response.body(), "done");
  // Whether the answer still offered keep-alive depends on how far the destruction had got; either
  // way the server closes the connection once it has answered.
  EXPECT_TRUE(busy.closed_by_server());
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_THROW(RawClient{port}, boost::system::system_error);
}

TEST(HttpServer, ThrowsOsErrorWhenTheAddressIsTaken) {
  HttpServer first({"127.0.0.1", 0}, 1, [](const HttpRequest&) { return HttpResponse{}; });
  try {
    HttpServer second({"127.0.0.1", first.port()}, 1,
                      [](const HttpRequest&) { return HttpResponse{}; });
    FAIL() << "bound a port that was taken";
  } catch (const base::Error& error) {
    EXPECT_EQ(error.kind(), "OSError");
  }
}

}  // namespace
}  // namespace io
