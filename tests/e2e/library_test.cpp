// The step library as a user meets it: one playbook per module, posted to the real service and run
// by a real worker against real servers, each with its main path and its main failure. The failing
// steps tolerate their error, so that the run ends and every step shows what became of it.
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "e2e/service.h"
#include "io/http_server.h"
#include "standin/standin.h"
#include "support/daemons.h"
#include "support/servers.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using base::List;
using base::Map;
using base::Value;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kMail =
    "From: Alerts <alerts@example.com>\r\n"
    "To: ops@example.com\r\n"
    "Subject: Disk full\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
    "\r\n"
    "--b\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "Disk full on db-1.\r\n"
    "--b\r\n"
    "Content-Type: text/csv\r\n"
    "Content-Disposition: attachment; filename=\"../../usage.csv\"\r\n"
    "\r\n"
    "disk,used\r\n"
    "--b--\r\n";

constexpr std::string_view kWsdl = R"(<?xml version="1.0"?>
<definitions xmlns="http://schemas.xmlsoap.org/wsdl/"
             xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/" targetNamespace="urn:calc">
  <binding name="CalcBinding" type="CalcPort">
    <operation name="Add"><soap:operation soapAction="urn:calc#Add"/></operation>
    <operation name="Divide"><soap:operation soapAction="urn:calc#Divide"/></operation>
  </binding>
  <service name="Calc">
    <port name="CalcPort" binding="CalcBinding"><soap:address location="{}"/></port>
  </service>
</definitions>)";

std::string envelope(std::string_view body) {
  return R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">)"
         "<s:Body>" +
         std::string(body) + "</s:Body></s:Envelope>";
}

// The password of a postgresql://user:password@host:port/database URL, and the step arguments
// that connect to that database.
Map database_arguments(std::string_view url) {
  url.remove_prefix(url.find("://") + 3);
  const auto at = url.rfind('@');
  const std::string_view credentials = url.substr(0, at);
  const std::string_view place = url.substr(at + 1);
  const auto colon = place.find(':');
  const auto slash = place.find('/');
  return {{"host", std::string(place.substr(0, colon))},
          {"port", std::stoll(std::string(place.substr(colon + 1, slash - colon - 1)))},
          {"database", std::string(place.substr(slash + 1))},
          {"user", base::percent_decode(credentials.substr(0, credentials.find(':')))},
          {"password", base::percent_decode(credentials.substr(credentials.find(':') + 1))}};
}

Map with(Map arguments, const Map& more) {
  arguments.update(more);
  return arguments;
}

class Library : public ::testing::Test {
 protected:
  Library() {
    service.start("web");
    service.start("worker");
  }

  // Downloads, uploads and a SOAP service, on one loopback server.
  io::HttpResponse answer(const io::HttpRequest& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (path == "/report") {
      return {.headers = {{"Content-Type", "text/plain"},
                          {"Content-Disposition", "attachment; filename=\"../../etc/report.txt\""}},
              .body = "all quiet\n"};
    }
    if (path == "/elsewhere")
      return {.status = 302, .headers = {{"Location", "file:///etc/hostname"}}};
    if (path == "/secure") {
      const std::scoped_lock lock(mutex);
      for (const auto& [name, value] : request.headers) {
        if (name == "Authorization" || name == "X-Api-Key") credentials.push_back(value);
      }
      return {.headers = {{"Content-Type", "application/json"}}, .body = R"({"granted": true})"};
    }
    if (path == "/upload") {
      const std::scoped_lock lock(mutex);
      uploads.push_back(request.body);
      return {.headers = {{"Content-Type", "application/json"}}, .body = R"({"taken": true})"};
    }
    if (request.target == "/service?wsdl") return {.body = fmt::format(kWsdl, url("/soap"))};
    if (request.body.find("Add") != std::string::npos) {
      return {.headers = {{"Content-Type", "text/xml"}},
              .body = envelope(R"(<r:AddResponse xmlns:r="urn:calc"><r:AddResult>5</r:AddResult>)"
                               "</r:AddResponse>")};
    }
    if (request.body.find("Divide") != std::string::npos) {
      return {.status = 500,
              .body = envelope("<s:Fault><faultcode>s:Client</faultcode>"
                               "<faultstring>Division by zero</faultstring></s:Fault>")};
    }
    return {.status = 404, .body = "no such page"};
  }

  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", server.port(), path);
  }

  // The most talkative log, which must hold no password either.
  Service service{{{"LOG_LEVEL", "debug"}}};
  test::MailServer mailbox;
  test::SshServer ssh;
  test::IrcServer irc;
  test::SmtpSink smtp;
  std::mutex mutex;
  std::vector<std::string> uploads;
  std::vector<std::string> credentials;
  io::HttpServer server{
      {"127.0.0.1", 0}, 4, [this](const io::HttpRequest& request) { return answer(request); }};
};

// One module's playbook: `main` and `fails` are the names of the steps that must end well and
// those that must fail, each with a text that its error must hold.
struct Case {
  std::string module;
  Playbook playbook;
  std::vector<std::string> main;
  std::map<std::string, std::string> fails;
  std::function<void(const Outcome&)> check;
};

Map tolerated(Map arguments) {
  arguments.set("ignore_errors", true);
  return arguments;
}

TEST_F(Library, EachModuleRunsItsMainPathAndNamesItsMainFailure) {
  const Map database = database_arguments(::test::slot().database_url);
  const Map imap{{"host", "127.0.0.1"},
                 {"port", mailbox.port()},
                 {"username", mailbox.user()},
                 {"password", mailbox.password()},
                 {"use_tls", false}};
  const Map remote{{"host", "127.0.0.1"},
                   {"port", ssh.port()},
                   {"username", test::user_name()},
                   {"private_key", ssh.user_key()},
                   {"command", "echo hello from $0"}};
  const Map mail{{"to", "dana@example.com"},
                 {"from", "ops@example.com"},
                 {"smtp_host", "127.0.0.1"},
                 {"smtp_port", smtp.port()},
                 {"body", "Run 42 failed."}};
  const Map chat{{"host", "127.0.0.1"},
                 {"port", irc.port()},
                 {"nick", "alertbot"},
                 {"channel", "alerts"},
                 {"text", "Run 42 failed."}};
  mailbox.deliver("1.a", kMail);
  std::optional<test::Socket> watcher = irc.listener("#alerts");
  ASSERT_TRUE(watcher);
  const fs::path run_files = service.settings().tmp_file_root;

  std::vector<Case> cases;
  cases.push_back(
      {"gantrel",
       Playbook("gantrel")
           .step("insert", {{"script", "insert_data"},
                            {"module", "alerts"},
                            {"resource", Map{{"name", "Disk full"}, {"severity", "High"}}}})
           .step("find", {{"script", "find_data"},
                          {"module", "alerts"},
                          {"query", Map{{"name", "Disk full"}}}})
           .step("no resource", tolerated({{"script", "insert_data"}, {"module", "alerts"}}))
           .chain({"start", "insert", "find", "no resource"}),
       {"insert", "find"},
       {{"no resource", "resource cannot be empty"}},
       [&](const Outcome& outcome) {
         EXPECT_EQ(outcome.step("find")["result"].items().size(), 1U);
         EXPECT_EQ(outcome.step("find")["result"].items()[0]["@id"],
                   outcome.step("insert")["result"]["@id"]);
         EXPECT_EQ(service.platform().records("alerts").size(), 1U);
       }});
  cases.push_back(
      {"files",
       Playbook("files")
           .step("download", {{"script", "download_file_from_url"}, {"url", url("/report")}})
           .step("upload", {{"script", "upload_to_url"},
                            {"url", url("/upload")},
                            {"multipart", false},
                            {"file_path", "{{ vars.steps.download.path }}"}})
           .step("ftp", tolerated({{"script", "download_file_from_url"},
                                   {"url", "ftp://127.0.0.1/report"}}))
           .step("redirect to a file",
                 tolerated({{"script", "download_file_from_url"}, {"url", url("/elsewhere")}}))
           .step("outside", tolerated({{"script", "upload_to_url"},
                                       {"url", url("/upload")},
                                       {"file_path", "../../etc/hostname"}}))
           .chain({"start", "download", "upload", "ftp", "redirect to a file", "outside"}),
       {"download", "upload"},
       {{"ftp", "'url'"}, {"redirect to a file", "file"}, {"outside", "QK-WF-24"}},
       [&](const Outcome& outcome) {
         const Value& file = outcome.step("download")["result"];
         EXPECT_EQ(file["filename"], Value("report.txt"));
         EXPECT_EQ(outcome.step("upload")["result"], Value(Map{{"taken", true}}));
         EXPECT_EQ(uploads, std::vector<std::string>{"all quiet\n"});
         // The run's end removes the file that the download announced, once the task is done.
         EXPECT_TRUE(eventually([&] { return !fs::exists(run_files / file["path"].text()); }));
       }});
  // The credentials reach the server; the stored inputs and the errors keep them masked.
  const std::string with_user =
      fmt::format("http://robot:url-pass-4711@127.0.0.1:{}", server.port());
  const Map secured{{"Authorization", "Bearer bearer-token-4711"},
                    {"X-Api-Key", "api-key-4711"},
                    {"Accept", "application/json"}};
  cases.push_back(
      {"http",
       Playbook("http")
           .step("bearer", {{"script", "api_call"}, {"url", url("/secure")}, {"headers", secured}})
           .step("basic", {{"script", "download_file_from_url"}, {"url", with_user + "/secure"}})
           .step("refused", tolerated({{"script", "api_call"}, {"url", with_user + "/missing"}}))
           .chain({"start", "bearer", "basic", "refused"}),
       {"bearer", "basic"},
       {{"refused", "GET http://robot:********@127.0.0.1"}},
       [&](const Outcome& outcome) {
         EXPECT_EQ(outcome.step("bearer")["result"], Value(Map{{"granted", true}}));
         {
           const std::scoped_lock lock(mutex);
           EXPECT_THAT(credentials, ::testing::UnorderedElementsAre(
                                        "Bearer bearer-token-4711", "api-key-4711",
                                        "Basic " + base::to_base64("robot:url-pass-4711")));
         }
         const auto input = [&](const std::string& name) {
           return service
               .call("GET", fmt::format("/wf/api/steps/{}/", outcome.step(name)["id"].repr()))
               .json()["input"];
         };
         EXPECT_EQ(input("bearer")["headers"], Value(Map{{"Authorization", "********"},
                                                         {"X-Api-Key", "********"},
                                                         {"Accept", "application/json"}}));
         EXPECT_EQ(input("bearer")["url"], Value(url("/secure")));
         EXPECT_EQ(input("basic")["url"],
                   Value(fmt::format("http://robot:********@127.0.0.1:{}/secure", server.port())));
       }});
  cases.push_back(
      {"db",
       Playbook("db")
           .step("connect", with(database, {{"script", "database_connector"}}))
           .step("query", {{"script", "database_query"},
                           {"query", "SELECT $1::int + 1 AS n, $2::text AS word"},
                           {"params", List{41, "x'); DROP TABLE t; --"}}})
           .step("bad connection", tolerated(with(database, {{"script", "database_connector"},
                                                             {"port", test::free_port()},
                                                             {"name", "other"},
                                                             {"timeout", 5}})))
           .chain({"start", "connect", "query", "bad connection"}),
       {"connect", "query"},
       {{"bad connection", "cannot connect to PostgreSQL"}},
       [&](const Outcome& outcome) {
         EXPECT_EQ(outcome.step("query")["result"],
                   Value(List{Map{{"n", 42}, {"word", "x'); DROP TABLE t; --"}}}));
       }});
  cases.push_back(
      {"emails",
       Playbook("emails")
           .step("fetch", with(imap, {{"script", "fetch_email_and_explode"}}))
           .step("wrong password", tolerated(with(imap, {{"script", "fetch_email"},
                                                         {"password", "wrong-pass-4711"}})))
           .chain({"start", "fetch", "wrong password"}),
       {"fetch"},
       {{"wrong password", "The mailbox answered with an error"}},
       [&](const Outcome& outcome) {
         const Value& messages = outcome.step("fetch")["result"];
         ASSERT_EQ(messages.items().size(), 1U);
         EXPECT_EQ(messages.items()[0]["subject"], Value("Disk full"));
         EXPECT_EQ(messages.items()[0]["attachments"].items()[0]["name"], Value("../../usage.csv"));
       }});
  cases.push_back(
      {"notify",
       Playbook("notify")
           .step("mail", with(mail, {{"script", "send_email"}, {"subject", "Run 42"}}))
           .step("mail header break",
                 tolerated(with(mail, {{"script", "send_email"},
                                       {"subject", "Run 42\r\nBcc: victim@example.com"}})))
           .step("chat", with(chat, {{"script", "send_irc_notification"}}))
           .step("chat line break", tolerated(with(chat, {{"script", "send_irc_notification"},
                                                          {"text", "hi\r\nQUIT :gone"}})))
           .chain({"start", "mail", "mail header break", "chat", "chat line break"}),
       {"mail", "chat"},
       {{"mail header break", "'subject'"}, {"chat line break", "'text'"}},
       [&](const Outcome&) {
         ASSERT_EQ(smtp.mails().size(), 1U);
         EXPECT_THAT(smtp.mails()[0].data, HasSubstr("Subject: Run 42\n"));
         EXPECT_THAT(smtp.mails()[0].data, Not(HasSubstr("victim")));
         std::vector<std::string> heard;
         while (const auto line = watcher->line()) {
           if (line->find("PRIVMSG") != std::string::npos) heard.push_back(*line);
           if (line->find("QUIT") != std::string::npos) break;
         }
         ASSERT_EQ(heard.size(), 1U);
         EXPECT_THAT(heard[0], ::testing::EndsWith("PRIVMSG #alerts :Run 42 failed."));
       }});
  cases.push_back(
      {"convert",
       Playbook("convert")
           .step("map", {{"script", "map_json"},
                         {"data", Map{{"source", Map{{"ip", "198.51.100.7"}, {"port", 443}}}}},
                         {"mapping", Map{{"address", "{source.ip}:{source.port}"}}}})
           .step("xml", {{"script", "xml_to_dictionary"}, {"xml", "<a k=\"v\"><b>1</b></a>"}})
           .step("doctype", tolerated({{"script", "xml_to_dictionary"},
                                       {"xml",
                                        "<!DOCTYPE a [<!ENTITY x SYSTEM "
                                        "\"file:///etc/hostname\">]><a>&x;</a>"}}))
           .chain({"start", "map", "xml", "doctype"}),
       {"map", "xml"},
       {{"doctype", "DOCTYPE"}},
       [&](const Outcome& outcome) {
         EXPECT_EQ(outcome.step("map")["result"], Value(Map{{"address", "198.51.100.7:443"}}));
         EXPECT_EQ(outcome.step("xml")["result"], Value(Map{{"a", Map{{"@k", "v"}, {"b", "1"}}}}));
       }});
  cases.push_back(
      {"ssh",
       Playbook("ssh")
           .step("command", with(remote, {{"script", "run_remote_command"},
                                          {"known_hosts", ssh.known_hosts()}}))
           .step("unknown host key", tolerated(with(remote, {{"script", "run_remote_command"}})))
           .chain({"start", "command", "unknown host key"}),
       {"command"},
       {{"unknown host key", "not among the known hosts"}},
       [&](const Outcome& outcome) {
         EXPECT_THAT(outcome.step("command")["result"]["stdout"].text(),
                     ::testing::StartsWith("hello from"));
         EXPECT_EQ(outcome.step("command")["result"]["exit_status"], Value(0));
       }});
  cases.push_back(
      {"soap",
       Playbook("soap")
           .step("client", {{"script", "soap_connector"}, {"wsdl", url("/service?wsdl")}})
           .step(
               "add",
               {{"script", "soap_call"}, {"operation", "Add"}, {"params", Map{{"a", 2}, {"b", 3}}}})
           .step("fault", tolerated({{"script", "soap_call"},
                                     {"operation", "Divide"},
                                     {"params", Map{{"a", 1}, {"b", 0}}}}))
           .chain({"start", "client", "add", "fault"}),
       {"client", "add"},
       {{"fault", "Division by zero"}},
       [&](const Outcome& outcome) {
         EXPECT_EQ(outcome.step("add")["result"], Value(Map{{"AddResult", "5"}}));
       }});
  cases.push_back(
      {"misc",
       Playbook("misc")
           .step("store", {{"script", "store_creds"},
                           {"credentials", Map{{"ticketing", "s3cret-stored-4711"}}}})
           .step("not a password",
                 tolerated({{"script", "store_creds"},
                            {"credentials", Map{{"mail", List{"s3cret-listed-4711"}}}}}))
           .chain({"start", "store", "not a password"}),
       {"store"},
       {{"not a password", "QK-WF-25"}},
       [&](const Outcome& outcome) {
         EXPECT_EQ(outcome.step("store")["result"], Value(Map{{"stored", List{"ticketing"}}}));
       }});

  // All the playbooks at once, as the worker takes them side by side.
  std::vector<std::string> tasks;
  for (const Case& each : cases) tasks.push_back(start_playbook(service, each.playbook.json()));
  std::string everything;
  for (std::size_t at = 0; at < cases.size(); ++at) {
    const Case& each = cases[at];
    SCOPED_TRACE(each.module);
    const Outcome outcome = wait_for_run(service, tasks[at]);
    EXPECT_EQ(outcome.run["status"], Value("finished_with_error"));
    for (const std::string& name : each.main) {
      EXPECT_EQ(outcome.step(name)["status"], Value("finished"))
          << name << ": " << outcome.step(name).repr();
    }
    for (const auto& [name, named] : each.fails) {
      EXPECT_EQ(outcome.step(name)["status"], Value("finished_with_error")) << name;
      EXPECT_THAT(outcome.step(name)["result"]["Error message"].repr(), HasSubstr(named)) << name;
    }
    each.check(outcome);
    // What the steps were given, as the playbook has them: the passwords that it holds, it holds.
    for (const Value& step : outcome.run["steps"].items()) {
      Value detail =
          service.call("GET", fmt::format("/wf/api/steps/{}/", step["id"].repr())).json();
      detail.as_map().erase("args");
      everything += base::to_json(detail);
    }
    everything += base::to_json(outcome.run["env"]) + base::to_json(outcome.run["result"]);
  }

  // No password reached a stored input, a result, the run environment or a log.
  everything += base::read_file(service.log_of("worker")) + base::read_file(service.log_of("web"));
  const std::string key = ssh.user_key();
  for (const std::string& secret :
       {database["password"].text(), mailbox.password(), std::string("wrong-pass-4711"),
        std::string("s3cret-stored-4711"), std::string("s3cret-listed-4711"),
        std::string("bearer-token-4711"), std::string("api-key-4711"), std::string("url-pass-4711"),
        key.substr(key.find('\n') + 1, 40)}) {
    EXPECT_THAT(everything, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace e2e
