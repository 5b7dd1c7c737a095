#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/settings.h"
#include "io/http.h"

namespace io {

// Serves HTTP/1.1 from construction to destruction. Requests are read and answers written
// asynchronously, so a slow or silent client holds no thread. Handlers may block: they run on
// threads of their own.
class HttpServer {
 public:
  using Handler = std::function<HttpResponse(HttpRequest)>;

  // Port 0 takes any free port. Throws OSError when the address cannot be bound.
  HttpServer(const base::Endpoint& listen, int handler_threads, Handler handler);
  // Stops accepting, and answers the requests in hand.
  ~HttpServer();

  std::uint16_t port() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace io
