#pragma once

#include <chrono>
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

// Speaks HTTP and HTTPS only, redirects included. Thread-safe; connections are reused.
class HttpClient {
 public:
  explicit HttpClient(const ProxyTable& proxies);
  ~HttpClient();

  // Gives the answer whatever its status. Throws ConnectionError when there is none, and
  // SoftTimeLimitExceeded when the deadline is the reason.
  HttpResponse send(const HttpRequest& request, const HttpOptions& options = {});

  // Receives the body of the last answer. Calls `sink` once per piece as the body arrives, when
  // the answer's status is below 400, and leaves the response's body empty; for an error status
  // the body's first kErrorBodyLimit bytes are in the response instead. An exception that `sink`
  // throws ends the transfer and reaches the caller.
  using BodySink = std::function<void(std::string_view piece)>;
  static constexpr std::size_t kErrorBodyLimit = 64 * 1024;
  HttpResponse download(const HttpRequest& request, const HttpOptions& options,
                        const BodySink& sink);

 private:
  struct Pool;
  HttpResponse perform(const HttpRequest& request, const HttpOptions& options,
                       const BodySink* sink);
  std::unique_ptr<Pool> pool_;
};

}  // namespace io
