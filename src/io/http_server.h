#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/settings.h"
#include "base/time.h"
#include "io/http.h"

namespace io {

// What the server does with a request whose head has come in and whose body has not yet been read.
struct HeadVerdict {
  // Answered at once: the body is not read, and the connection closes after the answer.
  std::optional<HttpResponse> refusal;
  // False: the body is read and dropped, and the handler gets none.
  bool wants_body = true;
};

struct HttpServerOptions {
  // Connections open at once. A new one beyond them closes the connection that has waited longest
  // for a request's head, or is itself closed when every connection is busy with a request.
  std::size_t max_connections = 10000;
  // A new connection's request head, and a kept-alive connection's from its first byte, must be
  // complete within this time; a head begun and not finished is answered 408.
  base::Duration head_timeout = std::chrono::seconds(10);
  // How long a kept-alive connection waits for its next request.
  base::Duration idle_timeout = std::chrono::seconds(75);
  // A body must be complete within this time of its head; else it is answered 408.
  base::Duration body_timeout = std::chrono::seconds(120);
  // Looks at the head of every request that has a body; when empty, every body is read.
  std::function<HeadVerdict(const HttpRequest& head)> check_head;
};

// Serves HTTP/1.1 from construction to destruction. Requests are read and answers written
// asynchronously, so a slow or silent client holds no thread. Handlers may block: they run on
// threads of their own. The server's own refusals (a malformed request, a body over 64 MiB, a
// head not sent in time, a failed handler) are JSON, {"message": text}.
class HttpServer {
 public:
  using Handler = std::function<HttpResponse(HttpRequest)>;

  // Port 0 takes any free port. Throws OSError when the address cannot be bound.
  HttpServer(const base::Endpoint& listen, int handler_threads, Handler handler,
             HttpServerOptions options = {});
  // Stops accepting, and answers the requests in hand.
  ~HttpServer();

  std::uint16_t port() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace io
