#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace io
