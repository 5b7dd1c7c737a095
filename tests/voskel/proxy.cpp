#include "proxy.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace voskel::tests {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Copies what one side sends to the other; false once either side is done.
bool copy(int from, int to) {
  std::array<char, 16384> buffer{};
  const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
  if (got <= 0) return false;
  for (ssize_t sent = 0; sent < got;) {
    const ssize_t now = ::send(to, buffer.data() + sent, got - sent, MSG_NOSIGNAL);
    if (now <= 0) return false;
    sent += now;
  }
  return true;
}

}  // namespace

Proxy::Proxy(std::uint16_t target) : target_(target) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof(address);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the proxy cannot listen");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_until_closed(); });
}

Proxy::~Proxy() {
  closing_ = true;
  acceptor_.join();
  cut();
  std::vector<std::thread> forwarders;
  {
    const std::scoped_lock lock(mutex_);
    forwarders.swap(forwarders_);
  }
  for (std::thread& forwarder : forwarders) forwarder.join();
  ::close(listener_);
}

std::string Proxy::route(const std::string& url) const {
  const auto at = url.rfind('@');
  const auto colon = url.find(':', at);
  const auto slash = url.find('/', at);
  return url.substr(0, colon + 1) + std::to_string(port_) + url.substr(slash);
}

std::uint16_t Proxy::port_of(const std::string& url) {
  const auto at = url.rfind('@');
  const auto colon = url.find(':', at);
  const auto slash = url.find('/', at);
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1)));
}

void Proxy::cut() {
  const std::scoped_lock lock(mutex_);
  for (const int socket : sockets_) ::shutdown(socket, SHUT_RDWR);
}

void Proxy::accept_until_closed() {
  while (!closing_) {
    pollfd waiting{.fd = listener_, .events = POLLIN};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(target_);
    if (server < 0 ||
        ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      continue;
    }
    const std::scoped_lock lock(mutex_);
    sockets_.push_back(client);
    sockets_.push_back(server);
    forwarders_.emplace_back([this, client, server] { forward(client, server); });
  }
}

void Proxy::forward(int client, int server) {
  std::array<pollfd, 2> ends{pollfd{.fd = client, .events = POLLIN},
                             pollfd{.fd = server, .events = POLLIN}};
  for (bool open = true; open;) {
    if (::poll(ends.data(), ends.size(), 100) <= 0) continue;
    if (ends[0].revents != 0) open = copy(client, server);
    if (open && ends[1].revents != 0) open = copy(server, client);
  }
  const std::scoped_lock lock(mutex_);
  std::erase(sockets_, client);
  std::erase(sockets_, server);
  ::close(client);
  ::close(server);
}

}  // namespace voskel::tests
