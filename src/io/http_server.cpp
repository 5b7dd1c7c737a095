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
#include "base/json.h"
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
// What an idle kept-alive connection reads when its next request begins.
constexpr std::size_t kFirstRead = 1024;
constexpr auto kWriteTime = std::chrono::seconds(120);
// How long a refused request's remaining bytes are read after the answer, so that closing the
// connection does not reset it before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr int kIoThreads = 2;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// How often a server that cannot take connections says so in the log.
constexpr auto kWarningInterval = std::chrono::seconds(10);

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

HttpResponse message_response(int status, std::string_view text) {
  return {.status = status,
          .headers = {{"Content-Type", "application/json"}},
          .body = base::to_json(base::Map{{"message", text}})};
}

// The method, target and headers of a request, without its body.
template <class Message>
HttpRequest head_of(const Message& message) {
  HttpRequest request{.method = std::string(message.method_string()),
                      .target = std::string(message.target())};
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
}

// Says at most once per kWarningInterval that connections are refused, and how many since.
class ThrottledWarning {
 public:
  template <class... Args>
  void note(fmt::format_string<Args...> text, Args&&... args) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    ++count_;
    if (said_ && now - last_ < kWarningInterval) return;
    kLog.warning("{} ({} times since the last warning)",
                 fmt::format(text, std::forward<Args>(args)...), count_);
    said_ = true;
    last_ = now;
    count_ = 0;
  }

 private:
  std::mutex mutex_;
  bool said_ = false;                           // guarded by mutex_
  std::chrono::steady_clock::time_point last_;  // guarded by mutex_
  std::int64_t count_ = 0;                      // guarded by mutex_
};

class Session;

// What the acceptor, the sessions and the destructor share.
class Core {
 public:
  Core(HttpServer::Handler handler, int handler_threads, HttpServerOptions options)
      : handler_(std::move(handler)),
        options_(std::move(options)),
        handlers_(static_cast<std::size_t>(handler_threads)),
        acceptor_(asio::make_strand(io_)) {}

  void listen(const base::Endpoint& where);
  void start_threads();
  void shutdown();

  std::uint16_t port() const { return port_; }
  bool stopping() const { return stopping_.load(); }
  const HttpServerOptions& options() const { return options_; }

  // On a handler thread; the answer goes back to the session through `done`.
  template <class Done>
  void handle(HttpRequest request, Done done) {
    asio::post(handlers_, [this, request = std::move(request), done = std::move(done)]() mutable {
      done(call(std::move(request)));
    });
  }

  // Whether a request's body is read, dropped or refused unread. Never throws.
  HeadVerdict check_head(const HttpRequest& head) const;

  void enter(Session* session) {
    std::lock_guard lock(mutex_);
    sessions_.insert(session);
  }
  void leave(Session* session);

 private:
  HttpResponse call(HttpRequest request);
  void accept();
  // Whether a new connection may be served: when all places are taken, the connection that has
  // waited longest for a request's head is closed to make room.
  bool admit();
  std::vector<std::shared_ptr<Session>> live_sessions();

  HttpServer::Handler handler_;
  HttpServerOptions options_;
  std::atomic<bool> stopping_ = false;
  std::uint16_t port_ = 0;
  ThrottledWarning full_;
  ThrottledWarning accept_failed_;

  std::mutex mutex_;
  std::condition_variable left_;
  std::set<Session*> sessions_;  // guarded by mutex_
  // Sessions told to close to make room, which still count in sessions_. Guarded by mutex_.
  std::size_t evicted_ = 0;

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
  // A new connection waits for its first request's head from the start.
  Session(Core& core, tcp::socket socket) : core_(core), stream_(std::move(socket)) {
    wait_for_head();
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

  // Called on the strand when the server needs this connection's place: closed at once while it
  // waits for a request, else once its answer has gone out.
  void evict() {
    if (phase_ == Phase::reading && !head_read_) return close();
    evicted_ = true;
  }

  // Since when the connection has waited for a request's head, in the steady clock's ticks; kBusy
  // while it reads a body, is handled, answers or lingers. Read by the acceptor.
  static constexpr std::int64_t kBusy = -1;
  std::int64_t waiting_since() const { return waiting_since_.load(); }
  // Set by the acceptor under the core's mutex once it has chosen this connection to close.
  bool chosen_to_close = false;

  auto executor() { return stream_.get_executor(); }

 private:
  enum class Phase { reading, handling, writing, lingering };

  void wait_for_head() {
    waiting_since_ = std::chrono::steady_clock::now().time_since_epoch().count();
    head_read_ = false;
  }

  // A kept-alive connection waits for its next request up to the idle time, then gets the head
  // time for the rest of the head.
  void await_next() {
    if (core_.stopping() || evicted_) return close();
    phase_ = Phase::reading;
    wait_for_head();
    if (buffer_.size() > 0) return read_header();
    stream_.expires_after(core_.options().idle_timeout);
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](error_code ec, std::size_t count) {
                              if (ec) return self->close();
                              self->buffer_.commit(count);
                              self->read_header();
                            });
  }

  void read_header() {
    if (core_.stopping() || evicted_) return close();
    phase_ = Phase::reading;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    start_clock(core_.options().head_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::on_header, shared_from_this()));
  }

  void on_header(error_code ec, std::size_t) {
    if (ec) return on_read_error(ec);
    stop_clock();
    head_read_ = true;
    waiting_since_ = kBusy;
    if (parser_->is_done()) return handle();
    const HeadVerdict verdict = core_.check_head(head_of(parser_->get()));
    if (verdict.refusal) return refuse(*verdict.refusal);
    if (!verdict.wants_body) {
      dropping_.emplace(std::move(*parser_));
      parser_.reset();
    }
    if (iequals(header()[http::field::expect], "100-continue")) {
      return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                               [self = shared_from_this()](error_code ec, std::size_t) {
                                 if (ec) return self->close();
                                 self->read_body();
                               });
    }
    read_body();
  }

  // Reading a request's head or body is timed by a clock of its own rather than the stream's, which
  // would close the connection before it could be answered 408.
  void start_clock(base::Duration limit) {
    stream_.expires_never();
    late_fired_ = false;
    late_.expires_after(limit);
    late_.async_wait([self = shared_from_this(), round = ++clock_round_](error_code ec) {
      // A clock that ran out as its read came in is too late to count.
      if (ec || round != self->clock_round_) return;
      self->late_fired_ = true;
      error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
  }

  void stop_clock() {
    ++clock_round_;
    late_.cancel();
  }

  const http::request_header<>& header() const {
    if (dropping_) return dropping_->get();
    return parser_->get();
  }

  void read_body() {
    // The buffer reads at most what it holds room for, and starts small.
    if (buffer_.capacity() < kBodyChunk) buffer_.reserve(kBodyChunk);
    start_clock(core_.options().body_timeout);
    if (dropping_) return drop_body();
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (ec) return self->on_read_error(ec);
                       self->handle();
                     });
  }

  std::array<char, 16 * 1024>& discard() {
    if (!discard_) discard_ = std::make_unique<std::array<char, 16 * 1024>>();
    return *discard_;
  }

  // Reads a body that nobody needs into the same small buffer, piece after piece.
  void drop_body() {
    auto& body = dropping_->get().body();
    body.data = discard().data();
    body.size = discard().size();
    body.more = true;
    http::async_read(stream_, buffer_, *dropping_,
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (ec == http::error::need_buffer) ec = {};
                       if (ec) return self->on_read_error(ec);
                       if (!self->dropping_->is_done()) return self->drop_body();
                       self->handle();
                     });
  }

  void on_read_error(const error_code& ec) {
    if (ec == http::error::body_limit) {
      return refuse(message_response(413, "The body is larger than 64 MiB."));
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return refuse(message_response(431, "The request's header fields are too large."));
    }
    if (is_parse_error(ec)) return refuse(message_response(400, "Malformed HTTP request."));
    const bool begun = head_read_ || buffer_.size() > 0 || (parser_ && parser_->got_some());
    if (late_fired_ && begun && !core_.stopping()) {
      return refuse(message_response(408, head_read_ ? "The request's body did not come in time."
                                                     : "The request's head did not come in time."));
    }
    close();
  }

  void handle() {
    phase_ = Phase::handling;
    waiting_since_ = kBusy;
    stop_clock();
    HttpRequest request;
    if (dropping_) {
      request = head_of(dropping_->get());
      version_ = dropping_->get().version();
      keep_alive_ = dropping_->get().keep_alive();
      head_ = dropping_->get().method() == http::verb::head;
      dropping_.reset();
    } else {
      auto message = parser_->release();
      version_ = message.version();
      keep_alive_ = message.keep_alive();
      head_ = message.method() == http::verb::head;
      request = head_of(message);
      request.body = std::move(message.body());
    }
    parser_.reset();
    buffer_.shrink_to_fit();  // idle connections are many; keep them small
    core_.handle(std::move(request), [self = shared_from_this()](HttpResponse answer) {
      asio::post(self->executor(), [self, answer = std::move(answer)]() mutable {
        self->write(std::move(answer), !self->keep_alive_ || self->core_.stopping());
      });
    });
  }

  // Answers a request that was not read whole, and closes its connection.
  void refuse(HttpResponse answer) {
    waiting_since_ = kBusy;
    stop_clock();
    version_ = 11;
    head_ = false;
    dropping_.reset();
    write(std::move(answer), true, true);
  }

  void write(HttpResponse answer, bool close_after, bool linger = false) {
    phase_ = Phase::writing;
    close_after = close_after || evicted_;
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
                        self->response_ = {};
                        if (linger) return self->linger();
                        if (close_after) return self->close();
                        self->await_next();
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
    stream_.async_read_some(asio::buffer(discard()),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  void close() {
    waiting_since_ = kBusy;
    stop_clock();
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  Core& core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // In place of parser_ while a body that nobody needs is read.
  std::optional<http::request_parser<http::buffer_body>> dropping_;
  http::response<http::string_body> response_;
  // Made when a body or the rest of a refused request is dropped; most connections never need it.
  std::unique_ptr<std::array<char, 16 * 1024>> discard_;
  asio::steady_timer late_{stream_.get_executor()};
  // Counts the clocks started and stopped, so that one that ran out before it was stopped is seen
  // to be stale.
  std::uint64_t clock_round_ = 0;
  // Whether late_ cut the read in hand short.
  bool late_fired_ = false;
  Phase phase_ = Phase::reading;
  // Whether the request in hand has its head; false while the connection waits for one.
  bool head_read_ = false;
  bool evicted_ = false;
  std::atomic<std::int64_t> waiting_since_ = kBusy;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool head_ = false;
};

void Core::leave(Session* session) {
  {
    std::lock_guard lock(mutex_);
    sessions_.erase(session);
    if (session->chosen_to_close) --evicted_;
  }
  left_.notify_all();
}

bool Core::admit() {
  std::shared_ptr<Session> victim;
  {
    std::lock_guard lock(mutex_);
    if (sessions_.size() - evicted_ < options_.max_connections) return true;
    Session* longest = nullptr;
    for (Session* session : sessions_) {
      const std::int64_t since = session->waiting_since();
      if (session->chosen_to_close || since == Session::kBusy) continue;
      if (longest == nullptr || since < longest->waiting_since()) longest = session;
    }
    if (longest == nullptr) {
      full_.note("All {} connections are busy with requests; closed a new one",
                 options_.max_connections);
      return false;
    }
    longest->chosen_to_close = true;
    ++evicted_;
    // A session whose destruction has begun leaves by itself.
    victim = longest->weak_from_this().lock();
  }
  if (victim) asio::post(victim->executor(), [victim] { victim->evict(); });
  return true;
}

HeadVerdict Core::check_head(const HttpRequest& head) const {
  if (!options_.check_head) return {};
  try {
    return options_.check_head(head);
  } catch (const std::exception& error) {
    kLog.error("{} request: looking at its head failed: {}", head.method, error.what());
  }
  return {.refusal = message_response(500, "Internal server error.")};
}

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
      return message_response(500, "Internal server error.");
    }
    return answer;
  } catch (const base::Error& error) {
    kLog.error("{} request: the handler failed with {}", method, error.kind());
  } catch (const std::exception&) {
    kLog.error("{} request: the handler failed", method);
  } catch (...) {
    kLog.error("{} request: the handler threw something unknown", method);
  }
  return message_response(500, "Internal server error.");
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
      accept_failed_.note("Accepting a connection failed: {}", ec.message());
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([this](error_code ec) {
        if (!ec) accept();
      });
      return;
    }
    if (admit()) {
      std::make_shared<Session>(*this, std::move(socket))->start();
    } else {
      error_code ignored;
      socket.close(ignored);
    }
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

HttpServer::HttpServer(const base::Endpoint& listen, int handler_threads, Handler handler,
                       HttpServerOptions options) {
  if (handler_threads < 1) throw base::value_error("An HTTP server needs a handler thread");
  if (options.max_connections < 1) throw base::value_error("An HTTP server needs a connection");
  state_ = std::make_unique<State>(std::move(handler), handler_threads, std::move(options));
  state_->listen(listen);
  state_->start_threads();
}

HttpServer::~HttpServer() { state_->shutdown(); }

std::uint16_t HttpServer::port() const { return state_->port(); }

}  // namespace io
