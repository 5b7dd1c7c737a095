#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fmt/core.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Servers that tests run as their own child processes on free loopback ports, the plain sockets
// that the tests talk to them with, and ready-made mail, chat and shell servers for the step
// library.
namespace test {

using namespace std::chrono_literals;

// A connected or listening loopback socket, closed with its owner.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  // Listens on a free port; without accepting, the kernel still completes connections to it.
  static Socket listening() {
    Socket socket(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.fd_, 16) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    return socket;
  }

  static std::optional<Socket> connect(int port) {
    Socket socket(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return std::nullopt;
    }
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(socket.fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return socket;
  }

  int port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  void send(const std::string& text) const {
    if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("send failed");
    }
  }

  // Reads and drops `count` bytes; gives how many came before the peer closed or went quiet.
  std::int64_t skip(std::int64_t count) {
    const auto buffered = std::min<std::int64_t>(count, static_cast<std::int64_t>(buffer_.size()));
    buffer_.erase(0, static_cast<std::size_t>(buffered));
    std::int64_t done = buffered;
    char chunk[65536];
    while (done < count) {
      const auto want =
          static_cast<std::size_t>(std::min<std::int64_t>(count - done, sizeof chunk));
      const ssize_t got = ::recv(fd_, chunk, want, 0);
      if (got <= 0) break;
      done += got;
    }
    return done;
  }

  // The next line without its line end; nothing once the peer closes or goes quiet for 10 s.
  std::optional<std::string> line() {
    while (true) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      char chunk[4096];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// The name of the user that the test runs as.
inline std::string user_name() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  return found != nullptr ? found->pw_name : "nobody";
}

inline std::string group_name() {
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  ::getgrgid_r(::getgid(), &entry, buffer.data(), buffer.size(), &found);
  return found != nullptr ? found->gr_name : "nogroup";
}

// Runs a program to its end; true when it ends with status 0.
inline bool run_program(std::vector<std::string> command) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::_Exit(127);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A self-signed certificate for 127.0.0.1 and its key, as cert.pem and key.pem in `folder`.
inline void make_certificate(const std::filesystem::path& folder) {
  if (!run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                    "1", "-subj", "/CN=127.0.0.1", "-keyout", (folder / "key.pem").string(), "-out",
                    (folder / "cert.pem").string()})) {
    throw std::runtime_error("openssl req failed");
  }
  std::filesystem::permissions(folder / "key.pem", std::filesystem::perms(0644));
}

inline int free_port() { return Socket::listening().port(); }

// A fresh folder that anyone may enter, removed with its owner.
class Folder {
 public:
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brimor-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return std::move(content).str();
}

// A server program started as a child of the test; stopped by its pid when the test ends.
class Daemon {
 public:
  Daemon(std::vector<std::string> command, const std::filesystem::path& log, int port) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string out = log.string();
      std::freopen(out.c_str(), "w", stdout);
      std::freopen(out.c_str(), "a", stderr);
      std::vector<char*> argv;
      argv.reserve(command.size() + 1);
      for (std::string& word : command) argv.push_back(word.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      std::_Exit(127);
    }
    for (auto waited = 0ms; waited < 10s; waited += 50ms) {
      if (Socket::connect(port)) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error(command[0] + " ended at once: " + read_file(log));
      }
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error(command[0] + " does not listen: " + read_file(log));
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

// An IMAP server of the test's own with one user, her password and her maildir; plain IMAP on
// `port` (STARTTLS offered), TLS from the start on `tls_port`, with a self-signed certificate.
class MailServer {
 public:
  explicit MailServer(std::string user = "alice", std::string password = "s3cret-pass")
      : user_(std::move(user)), password_(std::move(password)) {
    const bool root = ::getuid() == 0;
    const std::string uid = root ? "65534" : std::to_string(::getuid());
    const std::string gid = root ? "65534" : std::to_string(::getgid());
    std::string config = fmt::format(
        "protocols = imap\nlisten = 127.0.0.1\nbase_dir = {0}/run\nstate_dir = {0}/state\n"
        "log_path = {0}/log\nssl = yes\nssl_cert = <{0}/cert.pem\nssl_key = <{0}/key.pem\n"
        "disable_plaintext_auth = no\nauth_mechanisms = plain\n"
        "mail_location = maildir:{0}/mail/%u\nfirst_valid_uid = 1\n"
        "passdb {{\n  driver = passwd-file\n  args = scheme=PLAIN {0}/users\n}}\n"
        "userdb {{\n  driver = static\n  args = uid={1} gid={2} home={0}/mail/%u\n}}\n"
        "service imap-login {{\n  chroot =\n  inet_listener imap {{\n    address = 127.0.0.1\n"
        "    port = {3}\n  }}\n  inet_listener imaps {{\n    address = 127.0.0.1\n"
        "    port = {4}\n  }}\n}}\n"
        "service anvil {{\n  chroot =\n}}\n",
        folder_.path().string(), uid, gid, port_, tls_port_);
    if (!root) {
      const std::string me = user_name();
      // The server's own sockets go to the test's user and group, not to the server's account.
      config += "default_login_user = " + me + "\ndefault_internal_user = " + me +
                "\ndefault_internal_group = " + group_name() + "\n";
    }
    write_file(folder_ / "dovecot.conf", config);
    make_certificate(folder_.path());
    write_file(folder_ / "users", user_ + ":{PLAIN}" + password_ + "\n");
    for (const char* part : {"new", "cur", "tmp"}) {
      std::filesystem::create_directories(folder_ / ("mail/" + user_) / part);
    }
    dovecot_.emplace(std::vector<std::string>{"/usr/sbin/dovecot", "-F", "-c",
                                              (folder_ / "dovecot.conf").string()},
                     folder_ / "output", port_);
  }

  // Leaves a message in the user's maildir, seen or not.
  void deliver(const std::string& name, std::string_view message, bool seen = false) const {
    const std::filesystem::path mail = folder_ / ("mail/" + user_);
    write_file(mail / (seen ? "cur/" + name + ":2,S" : "new/" + name), std::string(message));
    if (::getuid() == 0) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(mail)) {
        static_cast<void>(::chown(entry.path().c_str(), 65534, 65534));
      }
      static_cast<void>(::chown(mail.c_str(), 65534, 65534));
    }
  }

  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

 private:
  std::string user_;
  std::string password_;
  Folder folder_;
  int port_ = free_port();
  int tls_port_ = free_port();
  std::optional<Daemon> dovecot_;
};

// An SSH server of the test's own, which lets the test's user in with one key. `known_hosts()` is
// the known-hosts line of its host key; `wrong_known_hosts()` names another key for the same place.
class SshServer {
 public:
  SshServer() {
    const std::string dir = folder_.path().string();
    for (const char* key : {"host_key", "user_key", "other_key"}) {
      if (!run_program(
              {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/" + key})) {
        throw std::runtime_error("ssh-keygen failed");
      }
    }
    std::filesystem::copy_file(folder_ / "user_key.pub", folder_ / "authorized_keys");
    // The server's own folder for separating privileges; it must exist, and is shared.
    std::error_code ignored;
    std::filesystem::create_directories("/run/sshd", ignored);
    write_file(folder_ / "sshd_config",
               fmt::format("ListenAddress 127.0.0.1\nPort {1}\nHostKey {0}/host_key\n"
                           "PidFile {0}/sshd.pid\nAuthorizedKeysFile {0}/authorized_keys\n"
                           "StrictModes no\nPasswordAuthentication no\n"
                           "KbdInteractiveAuthentication no\nUsePAM no\n"
                           "PermitRootLogin prohibit-password\n",
                           dir, port_));
    sshd_.emplace(
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"},
        folder_ / "output", port_);
  }

  int port() const { return port_; }
  // The private key that the server lets in, and one that it refuses, as key file texts.
  std::string user_key() const { return read_file(folder_ / "user_key"); }
  std::string other_key() const { return read_file(folder_ / "other_key"); }
  std::string known_hosts() const { return known_line("host_key.pub"); }
  std::string wrong_known_hosts() const { return known_line("other_key.pub"); }

 private:
  std::string known_line(const std::string& public_key) const {
    std::string key = read_file(folder_ / public_key);
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    return fmt::format("[127.0.0.1]:{} {}", port_, key.substr(0, key.rfind(' ')));
  }

  Folder folder_;
  int port_ = free_port();
  std::optional<Daemon> sshd_;
};

// An IRC server of the test's own: plain on `port`, TLS on `tls_port` with a self-signed
// certificate. `listener(channel)` joins a channel and hears what is said there.
class IrcServer {
 public:
  IrcServer() {
    write_file(folder_ / "ngircd.conf",
               fmt::format("[Global]\nName = irc.test\nInfo = test\nListen = 127.0.0.1\n"
                           "Ports = {0}\nPidFile = {1}/pid\nMotdPhrase = hello\n"
                           "[Options]\nDNS = no\nIdent = no\nPAM = no\n"
                           "[SSL]\nCertFile = {1}/cert.pem\nKeyFile = {1}/key.pem\nPorts = {2}\n",
                           port_, folder_.path().string(), tls_port_));
    make_certificate(folder_.path());
    ngircd_.emplace(std::vector<std::string>{"/usr/sbin/ngircd", "-n", "-f",
                                             (folder_ / "ngircd.conf").string()},
                    folder_ / "output", port_);
  }

  int port() const { return port_; }
  int tls_port() const { return tls_port_; }

  // A connection registered as `nick` that has joined `channel`; empty if the join failed.
  std::optional<Socket> listener(const std::string& channel,
                                 const std::string& nick = "watcher") const {
    std::optional<Socket> socket = Socket::connect(port_);
    if (!socket) return std::nullopt;
    socket->send(fmt::format("NICK {0}\r\nUSER {0} 0 * :{0}\r\n", nick));
    while (const auto line = socket->line()) {
      if (line->starts_with("PING")) socket->send("PONG " + line->substr(5) + "\r\n");
      if (line->find(" 001 ") != std::string::npos) socket->send("JOIN " + channel + "\r\n");
      if (line->find(" 366 ") != std::string::npos) return socket;
    }
    return std::nullopt;
  }

 private:
  Folder folder_;
  int port_ = free_port();
  int tls_port_ = free_port();
  std::optional<Daemon> ngircd_;
};

// A mail sink on loopback: it takes every message and keeps its envelope and its text.
class SmtpSink {
 public:
  struct Mail {
    std::string from;
    std::vector<std::string> recipients;
    std::string data;
  };

  SmtpSink() : listener_(Socket::listening()), port_(listener_.port()) {
    thread_ = std::thread([this] { serve(); });
  }
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;
  ~SmtpSink() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }

  int port() const { return port_; }
  std::vector<Mail> mails() const {
    const std::scoped_lock lock(mutex_);
    return mails_;
  }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (true) {
      const int fd = ::accept(listener_.fd(), nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      Socket peer(fd);
      timeval limit{.tv_sec = 10, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      talk(peer);
    }
  }

  void talk(Socket& peer) {
    Mail mail;
    peer.send("220 sink ready\r\n");
    while (const auto line = peer.line()) {
      const std::string verb = line->substr(0, 4);
      if (verb == "EHLO" || verb == "HELO") {
        peer.send("250-sink\r\n250 8BITMIME\r\n");
      } else if (verb == "MAIL") {
        mail.from = line->substr(line->find(':') + 1);
        peer.send("250 ok\r\n");
      } else if (verb == "RCPT") {
        mail.recipients.push_back(line->substr(line->find(':') + 1));
        peer.send("250 ok\r\n");
      } else if (verb == "DATA") {
        peer.send("354 go on\r\n");
        while (const auto data = peer.line()) {
          if (*data == ".") break;
          mail.data += *data + "\n";
        }
        {
          const std::scoped_lock lock(mutex_);
          mails_.push_back(mail);
        }
        peer.send("250 queued\r\n");
      } else if (verb == "QUIT") {
        peer.send("221 bye\r\n");
        return;
      } else {
        peer.send("250 ok\r\n");
      }
    }
  }

  Socket listener_;
  int port_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Mail> mails_;
  std::atomic<int> connections_ = 0;
};

// An HTTP proxy on loopback that only tunnels: CONNECT host:port, then bytes both ways. It keeps
// the places that it was asked for.
class TunnelProxy {
 public:
  TunnelProxy() : listener_(Socket::listening()), port_(listener_.port()) {
    thread_ = std::thread([this] { serve(); });
  }
  TunnelProxy(const TunnelProxy&) = delete;
  TunnelProxy& operator=(const TunnelProxy&) = delete;
  ~TunnelProxy() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
    for (std::thread& tunnel : tunnels_) tunnel.join();
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::vector<std::string> targets() const {
    const std::scoped_lock lock(mutex_);
    return targets_;
  }

 private:
  void serve() {
    while (true) {
      const int fd = ::accept(listener_.fd(), nullptr, nullptr);
      if (fd < 0) return;
      tunnels_.emplace_back([this, fd] { tunnel(Socket(fd)); });
    }
  }

  void tunnel(Socket client) {
    const std::optional<std::string> request = client.line();
    while (const auto header = client.line()) {
      if (header->empty()) break;
    }
    if (!request || !request->starts_with("CONNECT ")) return;
    const std::string target = request->substr(8, request->find(' ', 8) - 8);
    {
      const std::scoped_lock lock(mutex_);
      targets_.push_back(target);
    }
    std::optional<Socket> server = Socket::connect(std::stoi(target.substr(target.rfind(':') + 1)));
    if (!server) {
      client.send("HTTP/1.1 502 Bad Gateway\r\n\r\n");
      return;
    }
    client.send("HTTP/1.1 200 Connection established\r\n\r\n");
    pollfd ends[2] = {{.fd = client.fd(), .events = POLLIN, .revents = 0},
                      {.fd = server->fd(), .events = POLLIN, .revents = 0}};
    char buffer[16384];
    while (::poll(ends, 2, 10000) > 0) {
      for (int from = 0; from < 2; ++from) {
        if ((ends[from].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = ::recv(ends[from].fd, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        if (::send(ends[1 - from].fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) {
          return;
        }
      }
    }
  }

  Socket listener_;
  int port_;
  std::thread thread_;
  std::vector<std::thread> tunnels_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
};

}  // namespace test
