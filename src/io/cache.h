#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"

namespace io {

// The cache that all processes share: Redis, holding values as JSON. Thread-safe. Connects when
// first needed and again after a restart; throws base::Unavailable while the server is down.
class Cache {
 public:
  explicit Cache(const std::string& url);
  ~Cache();

  std::optional<base::Value> get(std::string_view key);
  // Without a lifetime the entry never expires.
  void set(std::string_view key, const base::Value& value,
           std::optional<std::chrono::seconds> lifetime = std::nullopt);
  void erase(std::string_view key);
  // Adds one and gives the sum. A missing counter is first created at `initial` for `lifetime`,
  // all in one atomic operation.
  std::int64_t increment(std::string_view key, std::int64_t initial, std::chrono::seconds lifetime);

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace io
