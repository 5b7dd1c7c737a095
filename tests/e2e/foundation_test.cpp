// The service's processes as a client meets them: signatures, bad bodies, slow clients, and a
// platform that is down.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/settings.h"
#include "e2e/service.h"
#include "gantrel/signing.h"
#include "io/postgres.h"
#include "support/daemons.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class Foundation : public ServiceSuite {};

// An Authorization header signed over the parts given, with the test keys unless told.
std::string authorization(const gantrel::Signed& parts, std::string_view key = "test-public-key",
                          std::string_view secret = "test-private-key") {
  return fmt::format("QK-HMAC key={},ts={},sig={}", key, parts.ts,
                     gantrel::signature(secret, parts));
}

// Opens a TCP connection to the web process.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

TEST_F(Foundation, OnlyAnIntactFreshSignatureIsAccepted) {
  const std::string path = "/wf/workflow/output/";
  const std::int64_t now = base::epoch_seconds(base::now());
  const std::string body;
  struct Case {
    const char* name;
    io::Headers headers;
    int status;
  };
  const gantrel::Signed fresh{.method = "GET", .target = path, .ts = now, .body = body};
  gantrel::Signed other_path = fresh;
  other_path.target = "/wf/workflow/healthcheck/job/";
  gantrel::Signed stale = fresh;
  // A few seconds past the leeway, so that the clock's next second cannot bring them inside it.
  stale.ts = now - 305;
  gantrel::Signed future = fresh;
  future.ts = now + 305;
  const Case cases[] = {
      {"signed", {{"Authorization", authorization(fresh)}}, 200},
      {"unsigned", {}, 401},
      {"wrong secret", {{"Authorization", authorization(fresh, "test-public-key", "guess")}}, 401},
      {"wrong key", {{"Authorization", authorization(fresh, "someone-else")}}, 401},
      {"signed for another path", {{"Authorization", authorization(other_path)}}, 401},
      {"user added after signing",
       {{"Authorization", authorization(fresh)}, {"X-User", "u1"}},
       401},
      {"stale", {{"Authorization", authorization(stale)}}, 401},
      {"from the future", {{"Authorization", authorization(future)}}, 401},
      {"garbled", {{"Authorization", "QK-HMAC key=test-public-key,ts=x,sig=zz"}}, 401},
  };
  for (const Case& each : cases) {
    const Answer answer = service->call("GET", path, "", false, each.headers);
    EXPECT_EQ(answer.status, each.status) << each.name << ": " << answer.body;
  }
}

TEST_F(Foundation, AnAlteredBodyIsRefused) {
  const std::string path = "/wf/workflow/start/";
  const gantrel::Signed parts{.method = "POST",
                              .target = path,
                              .ts = base::epoch_seconds(base::now()),
                              .body = R"({"name": "a"})"};
  const Answer answer = service->call("POST", path, R"({"name": "b"})", false,
                                      {{"Authorization", authorization(parts)}});
  EXPECT_EQ(answer.status, 401);
}

TEST_F(Foundation, ASignedStartGivesATaskThatTheJobCheckFollows) {
  const Answer started = service->call("POST", "/wf/workflow/start/", R"({"name": "hello"})");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string task_id = started.json()["task_id"].as_text();
  EXPECT_TRUE(base::is_uuid(task_id));
  EXPECT_EQ(started.json().as_map().size(), 1U);

  base::Value state;
  EXPECT_TRUE(eventually([&] {
    const Answer job =
        service->call("GET", fmt::format("/wf/workflow/healthcheck/job/{}/", task_id), "", false);
    state = job.json();
    return job.status == 200 && state["status"] != base::Value("pending");
  })) << state;
  const Answer without_id = service->call("GET", "/wf/workflow/healthcheck/job/", "", false);
  EXPECT_EQ(without_id.json(), base::Value(base::Map{{"task_id", 8}}));
}

// `brimor task NAME JSON` hands the task a JSON list as its positional arguments and a map as its
// keyword arguments, whatever brackets and commas they hold.
TEST_F(Foundation, TheTaskCommandQueuesItsArgumentsAsGiven) {
  const std::vector<std::string> forms = {
      R"([{"keep": 5, "records": ["/api/3/alerts/a", "/api/3/alerts/b"]}])",
      R"({"data": {"keep": 5}})"};
  for (std::size_t form = 0; form < forms.size(); ++form) {
    SCOPED_TRACE(forms[form]);
    const std::string log = service->log_of(fmt::format("task-{}", form));
    Child job({BRIMOR_BINARY, "task", "clean_workflow_task", forms[form]}, service->env(), log);
    ASSERT_TRUE(eventually([&] { return !job.running(); }));
    std::ifstream printed(log);
    std::string task_id;
    std::getline(printed, task_id);
    ASSERT_TRUE(base::is_uuid(task_id)) << task_id;
    base::Value state;
    EXPECT_TRUE(eventually([&] {
      state =
          service->call("GET", fmt::format("/wf/workflow/healthcheck/job/{}/", task_id), "", false)
              .json();
      return state["status"] != base::Value("pending") && state["status"] != base::Value("started");
    }));
    EXPECT_EQ(state["status"], base::Value("success")) << state;
  }
}

TEST_F(Foundation, BadBodiesGetAClearRefusal) {
  std::string deep;
  for (int level = 0; level < 300; ++level) deep += "[";
  for (int level = 0; level < 300; ++level) deep += "]";
  struct Case {
    const char* name;
    std::string body;
    const char* says;
  };
  const Case cases[] = {
      {"malformed", R"({"name": )", "JSON"},
      {"not UTF-8", "{\"name\": \"\xff\xfe\"}", "UTF-8"},
      {"too deep", deep, "deep"},
  };
  for (const Case& each : cases) {
    const Answer answer = service->call("POST", "/wf/workflow/start/", each.body);
    EXPECT_EQ(answer.status, 400) << each.name;
    EXPECT_THAT(answer.json()["message"].text(), HasSubstr(each.says)) << each.name;
  }
}

// What only the caller can get wrong is answered 4xx with the reason; the service stays up.
TEST_F(Foundation, ClientMistakesAreRefusedWithTheirReason) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* says;
  };
  const Case cases[] = {
      {"GET", "/wf/api/workflows/metrics/?timeWindow=nope", "", "timeWindow must be a map."},
      {"GET", "/wf/api/workflows/metrics/?timeWindow=%7B%22value%22%3A%22x%22%7D", "",
       "timeWindow's value must be a number of days."},
      {"POST", "/wf/workflow/revoke/", R"({"wfLogId": "not-a-number"})",
       R"('wfLogId' must be a run's id, not "not-a-number".)"},
      {"POST", "/wf/api/query/workflow_logs/", R"({"filters": "nope"})",
       "The filters must be a list of filter items."},
      {"POST", "/wf/api/query/workflow_logs/",
       R"({"filters": [{"field": "nope", "operator": "eq", "value": 1}], "logic": "and"})",
       "Unknown field 'nope'."},
      {"GET", "/wf/api/workflows/?status=%ff", "", "The query parameter 'status' is not UTF-8."},
      {"GET", "/wf/api/workflows/?search=%c0%af", "", "The query parameter 'search' is not UTF-8."},
  };
  for (const Case& each : cases) {
    const Answer answer = service->call(each.method, each.target, each.body);
    EXPECT_EQ(answer.status, 400) << each.target;
    EXPECT_EQ(answer.json()["message"].text(), each.says) << each.target;
  }
  EXPECT_EQ(service->call("GET", "/wf/api/workflows/").status, 200);
}

// A step function has one id, which its detail answers under, with or without the suffix.
TEST_F(Foundation, TheCatalogueNamesEachFunctionByTheRouteOfItsDetail) {
  const base::Value listed = service->call("GET", "/wf/workflow/functions/").json();
  const std::string id = listed["set"]["@id"].text();
  EXPECT_EQ(id, "/wf/workflow/functions/set");
  for (const std::string& detail : {id, id + "/", id + ".json"}) {
    const Answer answer = service->call("GET", detail, "", false);
    ASSERT_EQ(answer.status, 200) << detail;
    EXPECT_EQ(answer.json(), listed["set"]) << detail;
  }
  EXPECT_EQ(service->call("GET", "/wf/workflow/functions/delay.json", "", false).json(),
            base::Value());
  EXPECT_EQ(service->call("GET", "/wf/workflow/functions/none.json", "", false).body,
            R"({"error":"No such function: none"})");
}

TEST_F(Foundation, AnOversizedBodyIsRefusedUnread) {
  const int fd = connect_to(static_cast<std::uint16_t>(service->settings().http_listen.port));
  ASSERT_GE(fd, 0);
  const std::string head =
      "POST /wf/workflow/start/ HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: 67108865\r\n\r\n";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  char answer[512] = {};
  const ssize_t got = ::read(fd, answer, sizeof answer - 1);
  ::close(fd);
  ASSERT_GT(got, 0);
  EXPECT_THAT(std::string(answer), HasSubstr("413"));
  EXPECT_THAT(std::string(answer), HasSubstr("Content-Type: application/json"));
  EXPECT_THAT(std::string(answer), HasSubstr(R"({"message":"The body is larger than 64 MiB."})"));
}

// A load balancer that probes with HEAD sees the service up.
TEST_F(Foundation, HeadIsAnsweredAsGetWithoutTheBody) {
  const io::HttpResponse get = service->send({.target = "/wf/workflow/healthcheck/"});
  const io::HttpResponse head =
      service->send({.method = "HEAD", .target = "/wf/workflow/healthcheck/"});
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(io::find_header(head.headers, "Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(io::find_header(head.headers, "Content-Type"),
            io::find_header(get.headers, "Content-Type"));
}

TEST_F(Foundation, SilentClientsBlockNobody) {
  std::vector<int> silent;
  for (int count = 0; count < 40; ++count) {
    const int fd = connect_to(static_cast<std::uint16_t>(service->settings().http_listen.port));
    ASSERT_GE(fd, 0);
    const std::string partial = "POST /wf/workflow/start/ HTTP/1.1\r\nHost: x\r\nContent-Le";
    ASSERT_GT(::write(fd, partial.data(), partial.size()), 0);
    silent.push_back(fd);
  }
  for (int count = 0; count < 20; ++count) {
    EXPECT_EQ(service->call("GET", "/wf/workflow/healthcheck/", "", false).status, 200);
  }
  for (const int fd : silent) ::close(fd);
}

// A web process with room for few connections, for clients that try to use it up.
class Crowding : public ::testing::Test {
 protected:
  static constexpr int kConnections = 64;
  static void SetUpTestSuite() {
    service = new Service({{"HTTP_MAX_CONNECTIONS", std::to_string(kConnections)}});
    service->start("web");
  }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }

  static pid_t web() { return service->process("web").pid(); }
  static std::uint16_t port() {
    return static_cast<std::uint16_t>(service->settings().http_listen.port);
  }

  static inline Service* service = nullptr;
};

// The most resident memory that the process has held, in bytes (VmHWM).
std::int64_t peak_resident(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

std::int64_t open_descriptors(pid_t pid) {
  const std::filesystem::directory_iterator listed(fmt::format("/proc/{}/fd", pid));
  return std::distance(begin(listed), end(listed));
}

// Sends a request's head and then its body until the answer comes, as a client that does not
// wait to be told would; gives the answer's status line.
std::string post_until_answered(std::uint16_t port, const std::string& head, std::int64_t size) {
  auto socket = test::Socket::connect(port);
  if (!socket) return "no connection";
  socket->send(head);
  const std::string piece(1 << 20, ' ');
  for (std::int64_t sent = 0; sent < size;) {
    pollfd ready{.fd = socket->fd(), .events = POLLIN | POLLOUT, .revents = 0};
    if (::poll(&ready, 1, 10000) <= 0 || (ready.revents & POLLIN) != 0) break;
    const auto left = static_cast<std::size_t>(std::min<std::int64_t>(size - sent, piece.size()));
    const ssize_t count = ::send(socket->fd(), piece.data(), left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count < 0 && errno != EAGAIN) break;
    sent += std::max<ssize_t>(count, 0);
  }
  return socket->line().value_or("no answer");
}

TEST_F(Crowding, UnsignedBodiesAreRefusedUnread) {
  constexpr std::int64_t kMiB = 1 << 20;
  constexpr std::int64_t kSize = 63 * kMiB;
  const std::int64_t before = peak_resident(web());
  const std::string head = fmt::format(
      "POST /wf/workflow/start/ HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n",
      kSize);
  std::vector<std::string> answers(8);
  std::vector<std::thread> clients;
  for (auto& answer : answers) {
    clients.emplace_back([&] { answer = post_until_answered(port(), head, kSize); });
  }
  for (auto& client : clients) client.join();
  for (const auto& answer : answers) EXPECT_THAT(answer, HasSubstr(" 401 "));
  EXPECT_LT(peak_resident(web()) - before, 32 * kMiB);
  EXPECT_EQ(service->call("POST", "/wf/workflow/start/", R"({"name": "signed"})").status, 200);
}

TEST_F(Crowding, IdleConnectionsLeaveRoomForTheHealthCheckAndSignedCallers) {
  const std::int64_t before = open_descriptors(web());
  std::vector<test::Socket> idle;
  for (int count = 0; count < 5 * kConnections; ++count) {
    auto socket = test::Socket::connect(port());
    ASSERT_TRUE(socket);
    if (count % 2 == 1) socket->send("GET /wf/workflow/healthcheck/ HTTP/1.1\r\nHo");
    idle.push_back(std::move(*socket));
  }
  for (int count = 0; count < 5; ++count) {
    EXPECT_EQ(service->call("GET", "/wf/workflow/healthcheck/", "", false).status, 200);
    EXPECT_EQ(service->call("GET", "/wf/workflow/output/").status, 200);
  }
  // Its database and broker connections may have grown by a few.
  EXPECT_LE(open_descriptors(web()), before + kConnections + 8);
  EXPECT_THAT(base::read_file(service->log_of("web")), Not(HasSubstr("Too many open files")));
}

TEST(Platform, EveryProcessStartsWhileTheRecordApiIsDown) {
  Service service(std::map<std::string, std::string>{{"GANTREL_URL", "http://127.0.0.1:9"}});
  service.start("web");
  service.start("worker");
  service.start("beat");
  EXPECT_EQ(service.call("GET", "/wf/workflow/output/").status, 200);
  EXPECT_TRUE(eventually([&] {
    std::ifstream log(service.log_of("worker"));
    std::stringstream text;
    text << log.rdbuf();
    return text.str().find("Error while fetching proxy details") != std::string::npos;
  }));
  EXPECT_TRUE(service.process("worker").running());
  EXPECT_TRUE(service.process("beat").running());
  EXPECT_EQ(service.process("web").terminate(), 0);
  EXPECT_EQ(service.process("worker").terminate(), 0);
}

// A broker that takes a task back before the task has ended runs it twice. The worker cannot read
// the broker's limit, so it weighs the one that BROKER_CONSUMER_TIMEOUT states, and warns only
// where a task may outlast it.
TEST(Platform, TheWorkerWarnsOfTheBrokersLimitOnlyWhereATaskMayOutlastIt) {
  const struct {
    std::string stated;
    std::string says;
    std::string never;
  } cases[] = {
      {"1800",
       "warning brimor.worker BROKER_CONSUMER_TIMEOUT says that the broker takes back a task "
       "unacknowledged for 1800 s, while a task may run for 2400 s (VOSKEL_TASK_TIME_LIMIT)",
       "Taking the broker's"},
      {"86400", "info brimor.worker Taking the broker's consumer_timeout to be 86400 s",
       "BROKER_CONSUMER_TIMEOUT says"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.stated);
    Service service(std::map<std::string, std::string>{{"BROKER_CONSUMER_TIMEOUT", each.stated}});
    service.start("worker");
    EXPECT_TRUE(eventually([&] {
      return base::read_file(service.log_of("worker")).find(each.says) != std::string::npos;
    }));
    EXPECT_THAT(base::read_file(service.log_of("worker")), Not(HasSubstr(each.never)));
    EXPECT_EQ(service.process("worker").terminate(), 0);
  }
}

// A request's statement that runs too long is cut short with a clear answer, and the web process
// goes on serving; the worker's evaluation of a run is not bound.
TEST(StatementTimeOut, BoundsTheApiAndNotTheWorker) {
  Service service(std::map<std::string, std::string>{{"API_STATEMENT_TIMEOUT", "1"}});
  service.start("web");
  service.start("worker");
  io::Connection holder(service.settings().database_url);
  const auto waited_long = [&](std::string_view table) {
    io::Connection observer(service.settings().database_url);
    return eventually([&] {
      return observer
                 .execute(
                     "SELECT count(*) FROM pg_locks AS l JOIN pg_stat_activity AS a USING "
                     "(pid) WHERE NOT l.granted AND l.relation = $1::regclass AND a.pid <> "
                     "pg_backend_pid() AND clock_timestamp() - a.query_start > interval '2 "
                     "seconds'",
                     {std::string(table)})
                 .scalar()
                 .integer() > 0;
    });
  };

  holder.execute_script("BEGIN; LOCK TABLE voskel_periodic_task IN ACCESS EXCLUSIVE MODE");
  const Answer cut = service.call("GET", "/wf/api/scheduled/");
  EXPECT_EQ(cut.status, 503) << cut.body;
  EXPECT_THAT(cut.body, HasSubstr("The database took longer than the service allows a request"));
  EXPECT_EQ(service.call("GET", "/wf/workflow/healthcheck/", "", false).status, 200);
  EXPECT_EQ(service.call("GET", "/wf/api/workflows/").status, 200);
  holder.execute_script("COMMIT");
  EXPECT_EQ(service.call("GET", "/wf/api/scheduled/").status, 200);

  // The worker's writes wait past the API's bound for a table that someone holds, and the run
  // still ends well once it is free.
  holder.execute_script("BEGIN; LOCK TABLE workflow_step IN EXCLUSIVE MODE");
  const std::string task =
      start_playbook(service, Playbook("patient")
                                  .step("after", base::Map{{"script", "no_op"}})
                                  .chain({"start", "after"})
                                  .json());
  EXPECT_TRUE(waited_long("workflow_step"));
  holder.execute_script("COMMIT");
  const Outcome outcome = wait_for_run(service, task);
  EXPECT_EQ(outcome.run["status"], base::Value("finished"));
  EXPECT_TRUE(service.process("web").running());
}

// An installed service runs wherever its init system puts it: its files are found from its
// settings file, not from the working directory.
TEST(Installed, FindsItsFilesFromAnyWorkingDirectory) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / fmt::format("brimor-installed-{}", ::getpid());
  fs::create_directories(root / "run");
  fs::create_directories(root / "etc" / "mail");
  fs::create_directories(root / "share" / "docs");
  std::ofstream(root / "share" / "docs" / "index.html") << "<p>installed</p>";
  std::ofstream(root / "share" / "output.json") << R"({"installed": true})";
  std::ofstream(root / "etc" / "mail" / "config") << "SMTP_HOST = 'mail.invalid'\n";
  std::ofstream(root / "etc" / "brimor.ini")
      << base::read_file(BRIMOR_SOURCE_DIR "/config.ini")
      << "DOCS_ROOT = ../share/docs\nOUTPUT_FORMAT_FILE = ../share/output.json\n"
         "MAIL_SETTINGS_FILE = mail/config\n";

  Service service(std::map<std::string, std::string>{{"DEBUG", "true"}});
  // The repository's own settings, read from elsewhere, still find the output format it ships.
  service.run_from((root / "run").string());
  service.start("web");
  const Answer shipped = service.call("GET", "/wf/workflow/output/");
  ASSERT_EQ(shipped.status, 200) << shipped.body;
  EXPECT_EQ(shipped.json(), base::parse_json(base::read_file(
                                BRIMOR_SOURCE_DIR "/src/workflow/views/output_format.json")));
  EXPECT_EQ(service.call("GET", "/wf/docs/api.md", "", false).status, 200);

  service.run_from((root / "run").string(), (root / "etc" / "brimor.ini").string());
  service.start("web");
  EXPECT_EQ(service.call("GET", "/wf/workflow/output/").json(),
            base::parse_json(R"({"installed": true})"));
  const Answer docs = service.call("GET", "/wf/docs/index.html", "", false);
  EXPECT_EQ(docs.status, 200);
  EXPECT_EQ(docs.body, "<p>installed</p>");
  EXPECT_EQ(service.call("GET", "/wf/workflow/mail-settings/").json()["smtpHost"], "mail.invalid");
  const Answer changed =
      service.call("POST", "/wf/workflow/mail-settings/", R"({"smtpHost": "relay.invalid"})");
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(base::read_file(root / "etc" / "mail" / "config"), "SMTP_HOST = 'relay.invalid'\n");
  EXPECT_TRUE(fs::is_empty(root / "run"));
  service.stop("web");
  fs::remove_all(root);
}

// A copy of the repository's settings and mail settings, as a new installation has them: mail is
// set through the API from the first day, and a file that goes missing later is an error again.
TEST(Installed, ServesTheShippedMailSettingsAndTakesChanges) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / fmt::format("brimor-fresh-{}", ::getpid());
  fs::remove_all(root);
  fs::create_directories(root / "brimor");
  fs::copy_file(BRIMOR_SOURCE_DIR "/config.ini", root / "config.ini");
  fs::copy_file(BRIMOR_SOURCE_DIR "/brimor/config", root / "brimor" / "config");

  Service service;
  service.run_from(root.string(), (root / "config.ini").string());
  service.start("web");
  const Answer shipped = service.call("GET", "/wf/workflow/mail-settings/");
  ASSERT_EQ(shipped.status, 200) << shipped.body;
  // What send_email takes when no line gives a value.
  EXPECT_EQ(shipped.body,
            R"({"smtpHost":"127.0.0.1","smtpPort":25,"smtpUser":"","smtpUseTLS":false,)"
            R"("smtpTimeout":30,"smtpDefaultFrom":""})");

  const Answer changed =
      service.call("POST", "/wf/workflow/mail-settings/",
                   R"({"smtpHost": "relay.example.org", "smtpPort": "587", "smtpUser": "brimor",
          "smtpPassword": "s3cret", "smtpUseTLS": true, "smtpDefaultFrom": "soc@example.org"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body,
            R"({"smtpHost":"relay.example.org","smtpPort":587,"smtpUser":"brimor",)"
            R"("smtpUseTLS":true,"smtpTimeout":30,"smtpDefaultFrom":"soc@example.org"})");
  EXPECT_EQ(service.call("GET", "/wf/workflow/mail-settings/").body, changed.body);
  const std::string file = base::read_file(root / "brimor" / "config");
  EXPECT_THAT(file, HasSubstr("\nEMAIL_HOST_PASSWORD = ''\n"));
  EXPECT_THAT(file, Not(HasSubstr("s3cret")));

  fs::remove(root / "brimor" / "config");
  EXPECT_EQ(service.call("GET", "/wf/workflow/mail-settings/").status, 500);
  const Answer refused =
      service.call("POST", "/wf/workflow/mail-settings/", R"({"smtpHost": "h"})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "");
  EXPECT_FALSE(fs::exists(root / "brimor" / "config"));
  service.stop("web");
  fs::remove_all(root);
}

}  // namespace
}  // namespace e2e
