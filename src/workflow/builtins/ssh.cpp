#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/core.h>
#include <libssh/libssh.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/text.h"
#include "base/value.h"
#include "workflow/builtins/arguments.h"
#include "workflow/builtins/connection.h"
#include "workflow/builtins/entries.h"
#include "workflow/errors/catalogue.h"

// Commands on other machines, over SSH.
namespace workflow::builtins {
namespace {

using base::Value;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kDefaultTimeout = 60;
constexpr std::size_t kMostOutput = 16U << 20U;

struct SessionDeleter {
  void operator()(ssh_session session) const {
    ssh_disconnect(session);
    ssh_free(session);
  }
};
using Session = std::unique_ptr<ssh_session_struct, SessionDeleter>;

struct ChannelDeleter {
  void operator()(ssh_channel channel) const {
    ssh_channel_close(channel);
    ssh_channel_free(channel);
  }
};
using Channel = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;

struct KeyDeleter {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using Key = std::unique_ptr<ssh_key_struct, KeyDeleter>;

// A known-hosts text given by the step, as the file that the SSH library reads; removed after.
class KnownHostsFile {
 public:
  explicit KnownHostsFile(const std::string& text) {
    std::string pattern = (std::filesystem::temp_directory_path() / "known-hosts-XXXXXX").string();
    const int descriptor = ::mkstemp(pattern.data());
    if (descriptor < 0) throw base::Error("OSError", "No file for the known hosts could be made.");
    ::close(descriptor);
    path_ = pattern;
    std::ofstream out(path_, std::ios::trunc);
    out << text << "\n";
  }
  KnownHostsFile(const KnownHostsFile&) = delete;
  KnownHostsFile& operator=(const KnownHostsFile&) = delete;
  ~KnownHostsFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

[[noreturn]] void fail(std::string_view what, ssh_session session) {
  throw base::Error("SSHError", fmt::format("{}: {}", what, ssh_get_error(session)));
}

void check_host(ssh_session session, const std::string& host) {
  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK: return;
    case SSH_KNOWN_HOSTS_CHANGED:
      throw base::Error("SSHError", fmt::format("The host key of {} has changed: it does not "
                                                "match the known hosts.",
                                                host));
    case SSH_KNOWN_HOSTS_OTHER:
      throw base::Error("SSHError", fmt::format("The known hosts hold a key of another type "
                                                "for {}.",
                                                host));
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
      throw base::Error("SSHError",
                        fmt::format("The host key of {} is not among the known hosts.", host));
    default: fail("The host key could not be checked", session);
  }
}

void log_in(ssh_session session, const StepCall& call) {
  const std::string key_text = optional_text(call, "private_key", "");
  const std::string password = optional_text(call, "password", "");
  if (key_text.empty() && password.empty()) {
    throw base::value_error("The argument 'password' or 'private_key' is needed.");
  }
  if (!key_text.empty()) {
    const std::string passphrase = optional_text(call, "passphrase", "");
    ssh_key imported = nullptr;
    if (ssh_pki_import_privkey_base64(key_text.c_str(),
                                      passphrase.empty() ? nullptr : passphrase.c_str(), nullptr,
                                      nullptr, &imported) != SSH_OK) {
      throw base::value_error("The argument 'private_key' holds no readable private key.");
    }
    const Key key(imported);
    if (ssh_userauth_publickey(session, nullptr, key.get()) == SSH_AUTH_SUCCESS) return;
    if (password.empty()) fail("The server refused the private key", session);
  }
  if (ssh_userauth_password(session, nullptr, password.c_str()) != SSH_AUTH_SUCCESS) {
    fail("The server refused the password", session);
  }
}

struct Output {
  std::string out;
  std::string err;
  int status = -1;
};

Output run(const StepCall& call, const std::string& command, base::Duration limit) {
  const std::string& host = one_line("host", required_text(call, "host"));
  const int port = optional_port(call, "port", 22);
  const std::string& user = one_line("username", required_text(call, "username"));
  const bool check = optional_flag(call, "check_host_key", true);
  const std::string known_hosts = optional_text(call, "known_hosts", "");
  const Clock::time_point end = Clock::now() + limit;

  const Session session(ssh_new());
  if (!session) throw base::Error("SSHError", "No SSH session could be made.");
  ssh_session handle = session.get();
  const bool no = false;
  const long microseconds = static_cast<long>(limit.count());
  const long whole_seconds = 0;
  ssh_options_set(handle, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(handle, SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(handle, SSH_OPTIONS_PORT, &port);
  ssh_options_set(handle, SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(handle, SSH_OPTIONS_TIMEOUT, &whole_seconds);
  ssh_options_set(handle, SSH_OPTIONS_TIMEOUT_USEC, &microseconds);
  std::unique_ptr<KnownHostsFile> given;
  if (!known_hosts.empty()) {
    given = std::make_unique<KnownHostsFile>(known_hosts);
    ssh_options_set(handle, SSH_OPTIONS_KNOWNHOSTS, given->path().c_str());
    ssh_options_set(handle, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  }
  if (ssh_connect(handle) != SSH_OK)
    fail(fmt::format("Cannot connect to {}:{}", host, port), handle);
  if (check) check_host(handle, host);
  log_in(handle, call);

  const Channel channel(ssh_channel_new(handle));
  if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK) {
    fail("No session channel could be opened", handle);
  }
  if (ssh_channel_request_exec(channel.get(), command.c_str()) != SSH_OK) {
    fail("The command could not be started", handle);
  }
  Output output;
  char chunk[8192];
  while (!ssh_channel_is_eof(channel.get())) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      throw base::Error("TimeoutError",
                        fmt::format("The command on {} did not finish in time.", host));
    }
    const int read =
        ssh_channel_read_timeout(channel.get(), chunk, sizeof chunk, 0,
                                 static_cast<int>(std::min<std::int64_t>(100, left.count())));
    if (read == SSH_ERROR) fail("Reading the command's output failed", handle);
    if (read > 0 && output.out.size() < kMostOutput)
      output.out.append(chunk, static_cast<std::size_t>(read));
    const int errors_read = ssh_channel_read_nonblocking(channel.get(), chunk, sizeof chunk, 1);
    if (errors_read == SSH_ERROR) fail("Reading the command's output failed", handle);
    if (errors_read > 0 && output.err.size() < kMostOutput) {
      output.err.append(chunk, static_cast<std::size_t>(errors_read));
    }
  }
  // What is still buffered after the end of the output.
  for (const int is_stderr : {0, 1}) {
    int read = 0;
    while ((read = ssh_channel_read_nonblocking(channel.get(), chunk, sizeof chunk, is_stderr)) >
           0) {
      std::string& into = is_stderr != 0 ? output.err : output.out;
      if (into.size() < kMostOutput) into.append(chunk, static_cast<std::size_t>(read));
    }
  }
  ssh_channel_send_eof(channel.get());
  output.status = ssh_channel_get_exit_status(channel.get());
  return output;
}

StepReturn run_remote_command(StepCall& call) {
  const std::string& command = required_text(call, "command");
  if (command.empty()) throw base::value_error("The argument 'command' must not be empty.");
  const bool fail_on_error = optional_flag(call, "fail_on_error", false);
  const base::Duration limit = wait_limit(call, "timeout", kDefaultTimeout);
  const Output output = call.context.unlocked([&] { return run(call, command, limit); });
  if (fail_on_error && output.status != 0) {
    throw base::Error("RemoteCommandError",
                      base::Map{{"message", errors::fill(errors::qk_wf_27, {output.status})},
                                {"stdout", base::to_valid_utf8(output.out)},
                                {"stderr", base::to_valid_utf8(output.err)}});
  }
  return base::Map{{"exit_status", output.status},
                   {"stdout", base::to_valid_utf8(output.out)},
                   {"stderr", base::to_valid_utf8(output.err)}};
}

}  // namespace

void add_ssh_steps(FunctionTable& table) {
  table.add(
      {.key = "run_remote_command",
       .name = "run_remote_command",
       .label = "Run Remote Command",
       .description = "Runs a command on another machine over SSH and gives its exit "
                      "status and output.",
       .parameters =
           {
               {"host", std::nullopt, "The machine to run the command on."},
               {"port", Value(22), "Its SSH port."},
               {"username", std::nullopt, "The user to log in as."},
               {"password", Value(), "That user's password."},
               {"private_key", Value(), "A private key, as the text of its file."},
               {"passphrase", Value(), "The private key's passphrase."},
               {"command", std::nullopt, "The command line to run."},
               {"known_hosts", Value(),
                "Known-hosts lines to check the host's key against; the process user's "
                "known hosts otherwise."},
               {"check_host_key", Value(true), "Whether the host's key is checked."},
               {"fail_on_error", Value(false), "Whether a non-zero exit status fails the step."},
               {"timeout", Value(kDefaultTimeout), "Seconds to wait for the command."},
           },
       .function = run_remote_command});
}

}  // namespace workflow::builtins
