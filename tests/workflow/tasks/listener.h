#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/settings.h"
#include "base/value.h"

namespace workflow::tasks::testing {

// A queue of its own, bound to one route of an exchange for as long as it lives: what the code
// under test publishes there can be read back.
class Listener {
 public:
  Listener(const std::string& broker_url, const base::Route& route);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The JSON bodies that came since the last call.
  std::vector<base::Value> take();

 private:
  struct Channel;
  std::unique_ptr<Channel> channel_;
};

}  // namespace workflow::tasks::testing
