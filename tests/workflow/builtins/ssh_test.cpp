#include <cstdlib>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "base/error.h"
#include "workflow/builtins/library.h"
#include "world.h"

namespace workflow::builtins {
namespace {

using base::Map;
using base::Value;
using ::testing::HasSubstr;

// An SSH server of the test's own, which lets the test's user in with one key.
class RemoteCommand : public test::OneStep {
 protected:
  RemoteCommand() { add_library_steps(table); }

  Map command(const std::string& line, const Map& more = {}) const {
    Map kwargs{{"host", "127.0.0.1"},
               {"port", server.port()},
               {"username", test::user_name()},
               {"private_key", server.user_key()},
               {"known_hosts", server.known_hosts()},
               {"command", line}};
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

  test::SshServer server;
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
  const base::Error changed =
      failure(command("true", {{"known_hosts", server.wrong_known_hosts()}}));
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
  const base::Error refused = failure(command("true", {{"private_key", server.other_key()}}));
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
