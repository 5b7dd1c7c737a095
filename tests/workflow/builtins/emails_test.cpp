#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/deadline.h"
#include "base/error.h"
#include "workflow/builtins/library.h"
#include "world.h"

namespace workflow::builtins {
namespace {

using namespace std::chrono_literals;
using base::List;
using base::Map;
using base::Value;
using test::Folder;
using test::read_file;
using test::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kWithAttachment =
    "From: Alerts <alerts@example.com>\r\n"
    "To: ops@example.com, Dana <dana@example.com>\r\n"
    "Subject: =?UTF-8?B?w5xiZXIgZGVuIEFsYXJt?=\r\n"
    "Date: Tue, 01 Dec 2026 10:00:00 +0000\r\n"
    "X-Ticket: 42\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
    "\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=\"inner\"\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Disk full on db-1.\r\n"
    "--inner\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>Disk full on <b>db-1</b>.</p>\r\n"
    "--inner--\r\n"
    "--outer\r\n"
    "Content-Type: text/csv; name=\"usage.csv\"\r\n"
    "Content-Disposition: attachment; filename=\"../../etc/usage report.csv\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "ZGlzayx1c2VkCi8sOTkK\r\n"
    "--outer--\r\n";

class Emails : public test::OneStep {
 protected:
  Emails() {
    add_library_steps(table);
    world.settings.tmp_file_root = files.path();
  }

  Folder files;
};

TEST_F(Emails, ExplodesHeadersBodiesAndAttachments) {
  const Value exploded = result("explode_email", {{"email", std::string(kWithAttachment)}});
  EXPECT_EQ(exploded["from"], Value("Alerts <alerts@example.com>"));
  EXPECT_EQ(exploded["to"], Value("ops@example.com, Dana <dana@example.com>"));
  EXPECT_EQ(exploded["subject"], Value("Über den Alarm"));
  EXPECT_THAT(exploded["date"].as_text(), HasSubstr("2026-12-01T10:00:00"));
  EXPECT_EQ(exploded["headers"]["X-Ticket"], Value("42"));
  EXPECT_EQ(exploded["body"]["text"], Value("Disk full on db-1."));
  EXPECT_EQ(exploded["body"]["html"], Value("<p>Disk full on <b>db-1</b>.</p>"));

  const List& attachments = exploded["attachments"].as_list();
  ASSERT_EQ(attachments.size(), 1U);
  EXPECT_EQ(attachments[0]["name"], Value("../../etc/usage report.csv"));
  EXPECT_EQ(attachments[0]["content_type"], Value("text/csv"));
  EXPECT_EQ(attachments[0]["size"], Value(15));
  // The file stays inside the run's file folder, and the run learns of it so as to remove it.
  const std::string file = attachments[0]["file"].as_text();
  EXPECT_THAT(file, Not(HasSubstr("/")));
  EXPECT_THAT(file, ::testing::EndsWith("-_.._etc_usage_report.csv"));
  EXPECT_EQ(read_file(files / file), "disk,used\n/,99\n");
  EXPECT_TRUE(exploded["env"]["files"].as_map().contains(file));
}

TEST_F(Emails, ExplodeRefusesWhatIsNoMessageText) {
  EXPECT_THAT(failure("explode_email", {{"email", 42}}).message(), HasSubstr("QK-WF-22"));
  EXPECT_THAT(failure("explode_email", {}).what(), HasSubstr("'email'"));
  // An attachment needs a run file folder; a plain text without a body part comes apart anyway.
  write_file(files / "a-file", "");
  world.settings.tmp_file_root = files / "a-file" / "below";
  EXPECT_EQ(failure("explode_email", {{"email", std::string(kWithAttachment)}}).kind(), "OSError");
  world.settings.tmp_file_root.clear();
  EXPECT_EQ(failure("explode_email", {{"email", std::string(kWithAttachment)}}).kind(),
            "ConfigurationError");
  const Value plain = result("explode_email", {{"email", "Subject: hi\r\n\r\njust text\r\n"}});
  EXPECT_EQ(plain["subject"], Value("hi"));
  EXPECT_EQ(plain["body"]["text"], Value("just text\r\n"));
  EXPECT_FALSE(plain.as_map().contains("env"));
}

// A mailbox server of the test's own, with the user "alice" and her maildir.
class Mailbox : public Emails {
 protected:
  void deliver(const std::string& name, std::string_view message, bool seen = false) {
    server.deliver(name, message, seen);
  }

  Map login(const Map& more = {}) const {
    Map kwargs{{"host", "127.0.0.1"},
               {"port", server.port()},
               {"username", server.user()},
               {"password", server.password()},
               {"use_tls", false}};
    kwargs.update(more);
    return kwargs;
  }

  test::MailServer server;
};

TEST_F(Mailbox, FetchesTheUnseenMessagesOldestFirstAndMarksThemSeen) {
  deliver("1.a", "Subject: first\r\n\r\none\r\n");
  deliver("2.b", "Subject: read before\r\n\r\ntwo\r\n", true);
  deliver("3.c", "Subject: third\r\n\r\nthree\r\n");

  const Value limited = result("fetch_email", login({{"limit", 1}, {"mark_seen", false}}));
  ASSERT_EQ(limited.as_list().size(), 1U);
  EXPECT_THAT(limited.as_list()[0].as_text(), HasSubstr("Subject: first"));

  const Value fetched = result("fetch_email", login());
  ASSERT_EQ(fetched.as_list().size(), 2U) << fetched.repr();
  EXPECT_THAT(fetched.as_list()[0].as_text(), HasSubstr("Subject: first"));
  EXPECT_THAT(fetched.as_list()[1].as_text(), HasSubstr("Subject: third"));
  EXPECT_EQ(result("fetch_email", login()), Value(List{}));

  const Value all = result("fetch_email", login({{"search", "ALL"}, {"mark_seen", false}}));
  EXPECT_EQ(all.as_list().size(), 3U);
}

TEST_F(Mailbox, MessagesLongerTogetherThanTheLimitFailTheStep) {
  deliver("1.a", "Subject: first\r\n\r\n" + std::string(3000, 'a') + "\r\n");
  deliver("2.b", "Subject: second\r\n\r\n" + std::string(3000, 'b') + "\r\n");
  world.settings.http_answer_limit = 5000;
  const base::Error refused = failure("fetch_email", login({{"mark_seen", false}}));
  EXPECT_THAT(refused.what(), HasSubstr("longer than 5000 bytes"));
  EXPECT_THAT(refused.what(), HasSubstr("HTTP_ANSWER_LIMIT_MB"));
  EXPECT_EQ(result("fetch_email", login({{"limit", 1}, {"mark_seen", false}})).as_list().size(),
            1U);
}

TEST_F(Mailbox, ReadsOverTlsFromTheStartOrAfterStartTls) {
  deliver("1.a", "Subject: secret\r\n\r\nover tls\r\n");
  const Value implicit = result("fetch_email", login({{"port", server.tls_port()},
                                                      {"use_tls", true},
                                                      {"verify", false},
                                                      {"mark_seen", false}}));
  ASSERT_EQ(implicit.as_list().size(), 1U);
  EXPECT_THAT(implicit.as_list()[0].as_text(), HasSubstr("over tls"));
  const Value upgraded =
      result("fetch_email", login({{"use_tls", true}, {"ssl", false}, {"verify", false}}));
  EXPECT_EQ(upgraded.as_list().size(), 1U);
  // The test's certificate is signed by no authority that the process trusts.
  EXPECT_EQ(failure("fetch_email", login({{"port", server.tls_port()}, {"use_tls", true}})).kind(),
            "IMAPError");
}

TEST_F(Mailbox, ReadsThroughTheProxyTablesTunnel) {
  deliver("1.a", "Subject: through\r\n\r\nproxied\r\n");
  test::TunnelProxy proxy;
  world.proxies.set("ALL_PROXY", proxy.url());
  const Value fetched = result("fetch_email", login());
  ASSERT_EQ(fetched.as_list().size(), 1U);
  EXPECT_THAT(proxy.targets(), ::testing::ElementsAre(fmt::format("127.0.0.1:{}", server.port())));
}

TEST_F(Mailbox, FetchAndExplodeAnnouncesEachMessagesFiles) {
  deliver("1.a", kWithAttachment);
  deliver("2.b", "Subject: second\r\n\r\nplain\r\n");
  const Value exploded = result("fetch_email_and_explode", login());
  ASSERT_EQ(exploded.as_list().size(), 2U);
  EXPECT_EQ(exploded.as_list()[0]["subject"], Value("Über den Alarm"));
  const std::string file = exploded.as_list()[0]["attachments"].as_list()[0]["file"].as_text();
  EXPECT_TRUE(exploded.as_list()[0]["env"]["files"].as_map().contains(file));
  EXPECT_TRUE(std::filesystem::exists(files / file));
  EXPECT_EQ(exploded.as_list()[1]["body"]["text"], Value("plain\r\n"));
}

TEST_F(Mailbox, RefusedLoginsAndBadArgumentsFailByName) {
  const base::Error refused = failure("fetch_email", login({{"password", "wrong-pass"}}));
  EXPECT_EQ(refused.kind(), "IMAPError");
  EXPECT_THAT(refused.what(), Not(HasSubstr("wrong-pass")));

  const struct {
    Map change;
    std::string named;
  } cases[] = {
      {{{"host", Value()}}, "'host'"},        {{{"password", 7}}, "'password'"},
      {{{"port", "143"}}, "'port'"},          {{{"limit", 0}}, "'limit'"},
      {{{"mark_seen", "no"}}, "'mark_seen'"}, {{{"search", "ALL\r\nA1 DELETE INBOX"}}, "'search'"},
      {{{"folder", "INBOX\nX"}}, "'folder'"},
  };
  for (const auto& each : cases) {
    Map kwargs = login();
    for (const auto& [name, value] : each.change) {
      if (value.is_null()) {
        kwargs.erase(name);
      } else {
        kwargs.set(name, value);
      }
    }
    EXPECT_THAT(failure("fetch_email", kwargs).what(), HasSubstr(each.named)) << each.named;
  }
}

}  // namespace
}  // namespace workflow::builtins
