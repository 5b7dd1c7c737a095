// The brimor program's command line as an operator meets it: what it says when a command, a task or
// a header is wrong, and what `brimor call` sends.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json.h"
#include "e2e/service.h"
#include "io/postgres.h"

namespace e2e {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

class CommandLine : public ServiceSuite {};

struct Ran {
  int status = -1;
  // Standard output and standard error together.
  std::string said;
  // The JSON that `brimor call` printed, after its status line.
  base::Value answer() const { return base::parse_json(said.substr(said.find_first_of("{["))); }
};

Ran run(Service& on, const std::vector<std::string>& arguments, const std::string& name) {
  std::vector<std::string> command = {BRIMOR_BINARY};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const std::string log = on.log_of(name);
  Child child(command, on.env(), log);
  Ran ran{.status = child.wait()};
  std::ostringstream text;
  text << std::ifstream(log).rdbuf();
  ran.said = text.str();
  return ran;
}

struct Case {
  std::vector<std::string> arguments;
  int status;
  std::string says;
};

TEST_F(CommandLine, SaysWhatWasWrongWithWhatItWasGiven) {
  const Case cases[] = {
      {{"frobnicate"},
       2,
       "there is no command frobnicate; the commands are: migrate, web, worker, beat, runserver, "
       "task, call"},
      {{}, 2, "name a command: migrate, web"},
      {{"call", "GET"}, 106, "PATH is required"},
      {{"task", "no.such.task"}, 1, "No task is named no.such.task; docs/tasks.md lists the tasks"},
      {{"task", "clean_workflow_tsk"},
       1,
       "No task is named workflow.tasks.clean_workflow_tsk (did you mean "
       "workflow.tasks.clean_workflow_task?)"},
      {{"call", "G ET", "/wf/api/workflows/"}, 1, "the method must be a word such as GET or POST"},
      {{"call", "-H", "X-User", "GET", "/wf/api/workflows/"},
       1,
       "a header must be NAME: VALUE on one line, not 'X-User'"},
      {{"call", "get", "/wf/api/workflows/?limit=1"}, 0, "HTTP 200"},
      {{"--version"}, 0, "brimor " BRIMOR_VERSION "\n"},
  };
  int number = 0;
  for (const Case& each : cases) {
    const Ran ran = run(*service, each.arguments, fmt::format("command-{}", number++));
    SCOPED_TRACE(fmt::format("brimor {}", fmt::join(each.arguments, " ")));
    EXPECT_EQ(ran.status, each.status) << ran.said;
    EXPECT_THAT(ran.said, HasSubstr(each.says));
  }
  // Nothing was queued for the unknown tasks.
  io::Connection db(service->settings().database_url);
  EXPECT_EQ(db.execute("SELECT count(*) FROM voskel_outbox").scalar().integer(), 0);
}

TEST_F(CommandLine, HelpNamesEachPositionalArgument) {
  const Ran call = run(*service, {"call", "--help"}, "help-call");
  EXPECT_EQ(call.status, 0);
  EXPECT_THAT(call.said,
              AllOf(ContainsRegex("METHOD +TEXT REQUIRED"), ContainsRegex("PATH +TEXT REQUIRED"),
                    HasSubstr("BODY"), HasSubstr("-H,--header"), Not(HasSubstr("argument1"))));
  const Ran task = run(*service, {"task", "--help"}, "help-task");
  EXPECT_THAT(task.said, AllOf(HasSubstr("NAME"), HasSubstr("JSON"), Not(HasSubstr("argument1"))));
}

// A person's pending inputs are listed only to a request that says who asks, which the signature
// must cover.
TEST_F(CommandLine, CallSendsItsHeadersSigned) {
  const std::string task_id = start_playbook(
      *service, Playbook("asks a person")
                    .step("ask", base::Map{{"script", "manual_input"},
                                           {"input", base::Map{{"schema", base::Map{}}}}})
                    .chain({"start", "ask"})
                    .json());
  const io::Headers analyst = {{"X-User", "analyst-1"}};
  ASSERT_TRUE(eventually([&] {
    return service->call("GET", "/wf/api/manual-wf-input/", "", true, analyst)
               .json()["hydra:totalItems"] == base::Value(1);
  })) << task_id;

  const Ran anonymous = run(*service, {"call", "GET", "/wf/api/manual-wf-input/"}, "anonymous");
  EXPECT_EQ(anonymous.answer()["hydra:totalItems"], base::Value(0)) << anonymous.said;
  const Ran named = run(*service,
                        {"call", "-H", "X-User: analyst-1", "-H", "X-User-Email: a@example.org",
                         "GET", "/wf/api/manual-wf-input/"},
                        "named");
  EXPECT_EQ(named.status, 0) << named.said;
  EXPECT_EQ(named.answer()["hydra:totalItems"], base::Value(1)) << named.said;
}

// A process of a new version on a database that still lacks its migrations would answer every
// request that needs them with 500: it refuses to start, and says what to run.
TEST(Unmigrated, WebWorkerAndBeatRefuseToStartOnADatabaseThatLacksAMigration) {
  Service here;
  io::Connection db(here.settings().database_url);
  const std::string last = db.execute("SELECT max(name) FROM schema_migrations").scalar().text();
  db.execute("DELETE FROM schema_migrations WHERE name = $1", {last});
  for (const std::string kind : {"web", "worker", "beat"}) {
    SCOPED_TRACE(kind);
    Child process({BRIMOR_BINARY, kind}, here.env(), here.log_of(kind));
    EXPECT_EQ(process.wait(), 1);
    std::ostringstream said;
    said << std::ifstream(here.log_of(kind)).rdbuf();
    EXPECT_THAT(said.str(),
                HasSubstr(fmt::format("SchemaError: the database lacks 1 of this program's "
                                      "migrations: {}; run `brimor migrate`",
                                      last)));
  }
  db.execute("INSERT INTO schema_migrations (name) VALUES ($1)", {last});
  here.start("web");
  EXPECT_EQ(here.call("GET", "/wf/api/workflows/").status, 200);
}

}  // namespace
}  // namespace e2e
