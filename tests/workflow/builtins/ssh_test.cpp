#include <cstdlib>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "base/error.h"
#include "daemons.h"
#include "workflow/builtins/library.h"
#include "world.h"

namespace workflow::builtins {
namespace {

using base::Map;
using base::Value;
using test::Folder;
using test::read_file;
using test::write_file;
using ::testing::HasSubstr;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// An SSH server of the test's own, which lets the test's user in with one key.
class RemoteCommand : public test::OneStep {
 protected:
  RemoteCommand() {
    add_library_steps(table);
    const std::string dir = server.path().string();
    for (const char* key : {"host_key", "user_key", "other_key"}) {
      if (!test::run_program(
              {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/" + key})) {
        throw std::runtime_error("ssh-keygen failed");
      }
    }
    std::filesystem::copy_file(server / "user_key.pub", server / "authorized_keys");
    // The server's own folder for separating privileges; it must exist, and is shared.
    std::error_code ignored;
    std::filesystem::create_directories("/run/sshd", ignored);
    write_file(server / "sshd_config",
               fmt::format("ListenAddress 127.0.0.1\nPort {1}\nHostKey {0}/host_key\n"
                           "PidFile {0}/sshd.pid\nAuthorizedKeysFile {0}/authorized_keys\n"
                           "StrictModes no\nPasswordAuthentication no\n"
                           "KbdInteractiveAuthentication no\nUsePAM no\n"
                           "PermitRootLogin prohibit-password\n",
                           dir, port));
    sshd.emplace(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"},
                 server / "output", port);
    const std::string host_key = trimmed(read_file(server / "host_key.pub"));
    known = fmt::format("[127.0.0.1]:{} {}", port, host_key.substr(0, host_key.rfind(' ')));
    const std::string other = trimmed(read_file(server / "other_key.pub"));
    wrong = fmt::format("[127.0.0.1]:{} {}", port, other.substr(0, other.rfind(' ')));
  }

  Map command(const std::string& line, const Map& more = {}) const {
    Map kwargs{{"host", "127.0.0.1"},           {"port", port},
               {"username", test::user_name()}, {"private_key", read_file(server / "user_key")},
               {"known_hosts", known},          {"command", line}};
    kwargs.update(more);
    return kwargs;
  }

  Value result(Map kwargs) {
    return result_of(call(table, "run_remote_command", std::move(kwargs)));
  }

  base::Error failure(Map kwargs) {
    try {
      call(table, "run_remote_command", std::move(kwargs));
    } catch (const base::Error& error) {
      return error;
    }
    ADD_FAILURE() << "run_remote_command did not fail";
    return {"None", ""};
  }

  FunctionTable table;
  Folder server;
  int port = test::free_port();
  std::optional<test::Daemon> sshd;
  std::string known;
  std::string wrong;
};

TEST_F(RemoteCommand, GivesTheExitStatusAndBothOutputs) {
  const Value ran = result(command("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(ran["exit_status"], Value(3));
  EXPECT_EQ(ran["stdout"], Value("out\n"));
  EXPECT_EQ(ran["stderr"], Value("err\n"));

  const Value fine = result(command("printf 'a%.0s' $(seq 1 20000)", {{"fail_on_error", true}}));
  EXPECT_EQ(fine["exit_status"], Value(0));
  EXPECT_EQ(fine["stdout"].as_text().size(), 20000U);

  const base::Error failed = failure(command("echo nope >&2; exit 4", {{"fail_on_error", true}}));
  EXPECT_EQ(failed.message(), "QK-WF-27: Command tried to run remotely failed with exit code: 4");
  EXPECT_EQ(failed.payload()["stderr"], Value("nope\n"));
}

TEST_F(RemoteCommand, ChecksTheHostKeyUnlessTurnedOff) {
  const base::Error changed = failure(command("true", {{"known_hosts", wrong}}));
  EXPECT_EQ(changed.kind(), "SSHError");
  EXPECT_THAT(changed.what(), HasSubstr("changed"));

  // Without known hosts of its own the step reads the process user's, which lack this server.
  Map unknown = command("true");
  unknown.erase("known_hosts");
  EXPECT_THAT(failure(unknown).what(), HasSubstr("not among the known hosts"));
  unknown.set("check_host_key", false);
  EXPECT_EQ(result(unknown)["exit_status"], Value(0));
}

TEST_F(RemoteCommand, RefusedLoginsAndBadArgumentsFailByName) {
  const base::Error refused =
      failure(command("true", {{"private_key", read_file(server / "other_key")}}));
  EXPECT_EQ(refused.kind(), "SSHError");
  EXPECT_THAT(refused.what(), HasSubstr("refused"));

  const struct {
    Map change;
    std::string named;
  } cases[] = {
      {{{"private_key", "not a key"}}, "'private_key'"},
      {{{"private_key", Value()}}, "'password' or 'private_key'"},
      {{{"command", Value()}}, "'command'"},
      {{{"command", ""}}, "'command'"},
      {{{"host", Value()}}, "'host'"},
      {{{"username", "me\nyou"}}, "'username'"},
      {{{"port", "22"}}, "'port'"},
      {{{"timeout", 0}}, "'timeout'"},
      {{{"check_host_key", "no"}}, "'check_host_key'"},
  };
  for (const auto& each : cases) {
    Map kwargs = command("true");
    for (const auto& [name, value] : each.change) {
      if (value.is_null()) {
        kwargs.erase(name);
      } else {
        kwargs.set(name, value);
      }
    }
    EXPECT_THAT(failure(kwargs).what(), HasSubstr(each.named)) << each.named;
  }
}

}  // namespace
}  // namespace workflow::builtins
