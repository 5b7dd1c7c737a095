#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace voskel::tests {

// Forwards the connections to a loopback port to the server at another, and cuts them on demand,
// as a restart of that server would.
class Proxy {
 public:
  explicit Proxy(std::uint16_t target);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  std::uint16_t port() const { return port_; }
  // The URL, scheme://credentials@host:port/path, sent through the proxy.
  std::string route(const std::string& url) const;
  // Closes the connections open now; new ones are forwarded as before.
  void cut();

  static std::uint16_t port_of(const std::string& url);

 private:
  void accept_until_closed();
  void forward(int client, int server);

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> closing_ = false;
  std::mutex mutex_;
  // Under `mutex_`.
  std::vector<int> sockets_;
  std::vector<std::thread> forwarders_;
  std::thread acceptor_;
};

}  // namespace voskel::tests
