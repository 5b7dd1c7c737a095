#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/deadline.h"
#include "io/http.h"

namespace io {

// This process's proxy variables (HTTP_PROXY, HTTPS_PROXY, NO_PROXY and the like), as the platform
// last set them. They stand in for the process environment, which no thread may change while
// others read it.
class ProxyTable {
 public:
  void set(const std::string& name, std::string value);
  void erase(const std::string& name);
  std::optional<std::string> get(const std::string& name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> variables_;
};

struct HttpOptions {
  base::Deadline deadline;
  base::Duration timeout = std::chrono::seconds(60);
  bool verify = true;
  bool follow_redirects = false;
};

// How much of an answer's body the client reads before it gives up on it: the body that send()
// keeps, and the body that download() hands on. (libcurl bounds the headers itself.)
struct HttpLimits {
  std::int64_t answer_bytes = std::int64_t{64} << 20;
  std::int64_t download_bytes = std::int64_t{10} << 30;
};

// Speaks HTTP and HTTPS only, redirects included. Thread-safe; connections are reused.
class HttpClient {
 public:
  explicit HttpClient(const ProxyTable& proxies, HttpLimits limits = {});
  ~HttpClient();

  // Gives the answer whatever its status. Throws ConnectionError when there is none,
  // SoftTimeLimitExceeded when the deadline is the reason, and HTTPError naming the limit as soon
  // as the body passes `answer_bytes`.
  HttpResponse send(const HttpRequest& request, const HttpOptions& options = {});

  // Receives the body of the last answer. Calls `sink` once per piece as the body arrives, when
  // the answer's status is below 400, and leaves the response's body empty; for an error status
  // the body's first kErrorBodyLimit bytes are in the response instead. A body longer than
  // `download_bytes` ends the transfer with HTTPError once that many bytes have gone to `sink`.
  // An exception that `sink` throws ends the transfer and reaches the caller.
  using BodySink = std::function<void(std::string_view piece)>;
  static constexpr std::size_t kErrorBodyLimit = 64 * 1024;
  HttpResponse download(const HttpRequest& request, const HttpOptions& options,
                        const BodySink& sink);

  // Sends a body of `size` bytes that `read` gives as it goes out, in place of the request's
  // body: read(buffer, capacity) fills at most `capacity` bytes and gives how many, 0 once the
  // body is complete. `rewind` starts the body again, for a redirect that sends it anew. An
  // exception that either throws ends the transfer and reaches the caller.
  struct BodySource {
    std::int64_t size = 0;
    std::function<std::size_t(char* buffer, std::size_t capacity)> read;
    std::function<void()> rewind;
  };
  HttpResponse upload(const HttpRequest& request, const HttpOptions& options,
                      const BodySource& source);

 private:
  struct Pool;
  HttpResponse perform(const HttpRequest& request, const HttpOptions& options, const BodySink* sink,
                       const BodySource* source = nullptr);
  std::unique_ptr<Pool> pool_;
  HttpLimits limits_;
};

}  // namespace io
