#include "io/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/error.h"
#include "base/log.h"

namespace io {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

constexpr base::Logger kLog("io.http_server");

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 64ull * 1024 * 1024;
constexpr std::size_t kBodyChunk = 64 * 1024;
// Reading a request's head, which includes waiting for the next request of a kept-alive
// connection.
constexpr auto kHeaderTime = std::chrono::seconds(30);
constexpr auto kBodyTime = std::chrono::seconds(120);
constexpr auto kWriteTime = std::chrono::seconds(120);
// How long a refused request's remaining bytes are read after the answer, so that closing the
// connection does not reset it before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr int kIoThreads = 2;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool iequals(std::string_view left, std::string_view right) { return beast::iequals(left, right); }

// Headers that the server sets itself from the answer and the connection's state.
bool is_framing_header(std::string_view name) {
  return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") ||
         iequals(name, "Connection") || iequals(name, "Keep-Alive");
}

bool is_clean(std::string_view text) {
  return text.find_first_of("\r\n") == std::string_view::npos;
}

bool is_parse_error(const error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::short_read && ec != http::error::stale_parser;
}

HttpResponse text_response(int status, std::string text) {
  return {.status = status,
          .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
          .body = std::move(text)};
}

HttpRequest to_request(http::request<http::string_body>&& message) {
  HttpRequest request{.method = std::string(message.method_string()),
                      .target = std::string(message.target())};
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = std::move(message.body());
  return request;
}

class Session;

// What the acceptor, the sessions and the destructor share.
class Core {
 public:
  Core(HttpServer::Handler handler, int handler_threads)
      : handler_(std::move(handler)),
        handlers_(static_cast<std::size_t>(handler_threads)),
        acceptor_(asio::make_strand(io_)) {}

  void listen(const base::Endpoint& where);
  void start_threads();
  void shutdown();

  std::uint16_t port() const { return port_; }
  bool stopping() const { return stopping_.load(); }

  // On a handler thread; the answer goes back to the session through `done`.
  template <class Done>
  void handle(HttpRequest request, Done done) {
    asio::post(handlers_, [this, request = std::move(request), done = std::move(done)]() mutable {
      done(call(std::move(request)));
    });
  }

  void enter(Session* session) {
    std::lock_guard lock(mutex_);
    sessions_.insert(session);
  }
  void leave(Session* session) {
    {
      std::lock_guard lock(mutex_);
      sessions_.erase(session);
    }
    left_.notify_all();
  }

 private:
  HttpResponse call(HttpRequest request);
  void accept();
  std::vector<std::shared_ptr<Session>> live_sessions();

  HttpServer::Handler handler_;
  std::atomic<bool> stopping_ = false;
  std::uint16_t port_ = 0;

  std::mutex mutex_;
  std::condition_variable left_;
  std::set<Session*> sessions_;  // guarded by mutex_

  // Destroyed before the members above, since pending work holds sessions that leave on
  // destruction.
  asio::thread_pool handlers_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  tcp::acceptor acceptor_;
  asio::steady_timer retry_{acceptor_.get_executor()};
  std::vector<std::thread> io_threads_;
};

// One connection. Everything it does runs on its strand; only the handler runs elsewhere.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Core& core, tcp::socket socket) : core_(core), stream_(std::move(socket)) {
    core_.enter(this);
  }
  ~Session() { core_.leave(this); }

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
  }

  // Called on the strand once the server stops: a request being read is dropped, one being
  // handled is answered and its connection then closed.
  void stop() {
    if (phase_ == Phase::reading || phase_ == Phase::lingering) stream_.cancel();
  }

  auto executor() { return stream_.get_executor(); }

 private:
  enum class Phase { reading, handling, writing, lingering };

  void read_header() {
    if (core_.stopping()) return close();
    phase_ = Phase::reading;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kHeaderTime);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::on_header, shared_from_this()));
  }

  void on_header(error_code ec, std::size_t) {
    if (ec) return on_read_error(ec);
    if (parser_->is_done()) return handle();
    if (iequals(parser_->get()[http::field::expect], "100-continue")) {
      return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                               [self = shared_from_this()](error_code ec, std::size_t) {
                                 if (ec) return self->close();
                                 self->read_body();
                               });
    }
    read_body();
  }

  void read_body() {
    // The buffer reads at most what it holds room for, and starts small.
    if (buffer_.capacity() < kBodyChunk) buffer_.reserve(kBodyChunk);
    stream_.expires_after(kBodyTime);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (ec) return self->on_read_error(ec);
                       self->handle();
                     });
  }

  void on_read_error(const error_code& ec) {
    if (ec == http::error::body_limit) {
      return refuse(text_response(413, "Request body is larger than 64 MiB"));
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return refuse(text_response(431, "Request header fields are too large"));
    }
    if (is_parse_error(ec)) return refuse(text_response(400, "Malformed HTTP request"));
    close();
  }

  void handle() {
    phase_ = Phase::handling;
    stream_.expires_never();
    auto message = parser_->release();
    buffer_.shrink_to_fit();  // idle connections are many; keep them small
    version_ = message.version();
    keep_alive_ = message.keep_alive();
    head_ = message.method() == http::verb::head;
    core_.handle(to_request(std::move(message)), [self = shared_from_this()](HttpResponse answer) {
      asio::post(self->executor(), [self, answer = std::move(answer)]() mutable {
        self->write(std::move(answer), !self->keep_alive_ || self->core_.stopping());
      });
    });
  }

  // Answers a request that was not read whole, and closes its connection.
  void refuse(HttpResponse answer) {
    version_ = 11;
    head_ = false;
    write(std::move(answer), true, true);
  }

  void write(HttpResponse answer, bool close_after, bool linger = false) {
    phase_ = Phase::writing;
    response_ = {};
    response_.version(version_);
    response_.result(static_cast<unsigned>(answer.status));
    for (auto& [name, value] : answer.headers) {
      if (!is_framing_header(name)) response_.insert(name, value);
    }
    response_.keep_alive(!close_after);
    const auto length = answer.body.size();
    response_.body() = std::move(answer.body);
    response_.content_length(length);
    if (head_) response_.body().clear();
    stream_.expires_after(kWriteTime);
    http::async_write(stream_, response_,
                      [self = shared_from_this(), close_after, linger](error_code ec, std::size_t) {
                        if (ec) return self->close();
                        if (linger) return self->linger();
                        if (close_after) return self->close();
                        self->read_header();
                      });
  }

  void linger() {
    phase_ = Phase::lingering;
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(discard_),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  void close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  Core& core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  std::array<char, 16 * 1024> discard_{};
  Phase phase_ = Phase::reading;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool head_ = false;
};

// An answer that the serializer can write: a status it knows how to print and no header that would
// split the answer.
std::optional<std::string> malformed(const HttpResponse& answer) {
  if (answer.status < 100 || answer.status > 999) return "status out of range";
  for (const auto& [name, value] : answer.headers) {
    if (name.empty() || !is_clean(name) || !is_clean(value)) return "line break in a header";
  }
  return std::nullopt;
}

HttpResponse Core::call(HttpRequest request) {
  const auto method = request.method;
  try {
    auto answer = handler_(std::move(request));
    if (auto fault = malformed(answer)) {
      kLog.error("{} request: the handler gave a malformed answer ({})", method, *fault);
      return text_response(500, "Internal Server Error");
    }
    return answer;
  } catch (const base::Error& error) {
    kLog.error("{} request: the handler failed with {}", method, error.kind());
  } catch (const std::exception&) {
    kLog.error("{} request: the handler failed", method);
  } catch (...) {
    kLog.error("{} request: the handler threw something unknown", method);
  }
  return text_response(500, "Internal Server Error");
}

tcp::endpoint resolve(asio::io_context& io, const base::Endpoint& where) {
  error_code ec;
  const auto address = asio::ip::make_address(where.host, ec);
  if (!ec) return {address, where.port};
  tcp::resolver resolver(io);
  const auto found = resolver.resolve(where.host, std::to_string(where.port), ec);
  if (ec || found.empty()) {
    throw base::Error("OSError", fmt::format("Cannot resolve the listening address {}: {}",
                                             where.host, ec ? ec.message() : "no address"));
  }
  return found.begin()->endpoint();
}

void Core::listen(const base::Endpoint& where) {
  const auto endpoint = resolve(io_, where);
  error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw base::Error(
        "OSError", fmt::format("Cannot listen on {}:{}: {}", where.host, where.port, ec.message()));
  }
  port_ = acceptor_.local_endpoint().port();
  accept();
}

void Core::accept() {
  acceptor_.async_accept(asio::make_strand(io_), [this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Most likely out of file descriptors: wait a little rather than spin.
      kLog.warning("Accepting a connection failed: {}", ec.message());
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([this](error_code ec) {
        if (!ec) accept();
      });
      return;
    }
    std::make_shared<Session>(*this, std::move(socket))->start();
    accept();
  });
}

void Core::start_threads() {
  for (int i = 0; i < kIoThreads; ++i) {
    io_threads_.emplace_back([this] {
      // What escapes a completion (most likely bad_alloc) costs that connection, not the server.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& error) {
          kLog.error("An HTTP connection failed: {}", error.what());
        }
      }
    });
  }
}

std::vector<std::shared_ptr<Session>> Core::live_sessions() {
  std::vector<std::shared_ptr<Session>> live;
  std::lock_guard lock(mutex_);
  for (Session* session : sessions_) {
    if (auto held = session->weak_from_this().lock()) live.push_back(std::move(held));
  }
  return live;
}

void Core::shutdown() {
  stopping_ = true;
  std::promise<void> closed;
  asio::post(acceptor_.get_executor(), [&] {
    error_code ignored;
    retry_.cancel();
    acceptor_.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
  // A session that starts after this sees stopping() before it reads.
  for (auto& session : live_sessions()) {
    asio::post(session->executor(), [session] { session->stop(); });
  }
  {
    std::unique_lock lock(mutex_);
    left_.wait(lock, [&] { return sessions_.empty(); });
  }
  handlers_.join();
  work_.reset();
  io_.stop();
  for (auto& thread : io_threads_) thread.join();
}

}  // namespace

struct HttpServer::State : Core {
  using Core::Core;
};

HttpServer::HttpServer(const base::Endpoint& listen, int handler_threads, Handler handler) {
  if (handler_threads < 1) throw base::value_error("An HTTP server needs a handler thread");
  state_ = std::make_unique<State>(std::move(handler), handler_threads);
  state_->listen(listen);
  state_->start_threads();
}

HttpServer::~HttpServer() { state_->shutdown(); }

std::uint16_t HttpServer::port() const { return state_->port(); }

}  // namespace io
