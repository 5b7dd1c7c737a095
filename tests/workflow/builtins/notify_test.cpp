#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "base/crypto.h"
#include "base/deadline.h"
#include "base/error.h"
#include "support/threads.h"
#include "workflow/builtins/library.h"
#include "world.h"

BRIMOR_CONCURRENT_TESTS("Notify.SilentServersTimeOutWithinTheDeadlineWithTheFamilyFree");

namespace workflow::builtins {
namespace {

using namespace std::chrono_literals;
using base::List;
using base::Map;
using base::Value;
using test::Folder;
using test::Socket;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using test::SmtpSink;

class Notify : public test::OneStep {
 protected:
  Notify() {
    add_library_steps(table);
    world.settings.tmp_file_root = files.path();
    world.settings.mail_settings_file = files / "mail-settings";
    // Only the mail lines count; nothing of the file is ever run.
    write_file(world.settings.mail_settings_file,
               fmt::format("import os\nos.system('touch {0}/ran')\nSMTP_HOST = '127.0.0.1'\n"
                           "EMAIL_PORT = {1}\nEMAIL_USE_TLS = False\nEMAIL_TIMEOUT = 10\n"
                           "DEFAULT_FROM_EMAIL = 'Ops Desk <ops@example.com>'\n",
                           files.path().string(), sink.port()));
  }

  Folder files;
  SmtpSink sink;
};

TEST_F(Notify, SendsMailThroughTheServerOfTheMailSettings) {
  write_file(files / "report.txt", "all quiet\n");
  const Value sent = result("send_email", {{"to", "dana@example.com, Lee <lee@example.com>"},
                                           {"cc", List{"cc@example.com"}},
                                           {"bcc", "hidden@example.com"},
                                           {"subject", "Nightly report"},
                                           {"body", "See the attachment."},
                                           {"html", "<p>See the attachment.</p>"},
                                           {"attachments", List{"report.txt"}}});
  EXPECT_EQ(sent["recipients"].as_list().size(), 4U);

  const std::vector<SmtpSink::Mail> mails = sink.mails();
  ASSERT_EQ(mails.size(), 1U);
  const SmtpSink::Mail& mail = mails[0];
  EXPECT_EQ(mail.from, "<ops@example.com>");
  EXPECT_THAT(mail.recipients, ElementsAre("<dana@example.com>", "<lee@example.com>",
                                           "<cc@example.com>", "<hidden@example.com>"));
  EXPECT_THAT(mail.data, HasSubstr("From: Ops Desk <ops@example.com>\n"));
  EXPECT_THAT(mail.data, HasSubstr("To: dana@example.com, Lee <lee@example.com>\n"));
  EXPECT_THAT(mail.data, HasSubstr("Cc: cc@example.com\n"));
  EXPECT_THAT(mail.data, HasSubstr("Subject: Nightly report\n"));
  EXPECT_THAT(mail.data, Not(HasSubstr("hidden@example.com")));
  EXPECT_THAT(mail.data, HasSubstr("multipart/mixed"));
  EXPECT_THAT(mail.data, HasSubstr("multipart/alternative"));
  EXPECT_THAT(mail.data, HasSubstr("filename=\"report.txt\""));
  EXPECT_THAT(mail.data, HasSubstr("YWxsIHF1aWV0Cg=="));  // the attachment's text
  EXPECT_FALSE(std::filesystem::exists(files / "ran"));
}

// A line of one dot would end the message early, and what follows it would be read as commands.
TEST_F(Notify, ABodyLineOfOneDotEndsNothing) {
  const std::string body = "before\r\n.\r\nRCPT TO:<victim@example.com>\n.\nafter";
  result("send_email", {{"to", "a@example.com"}, {"subject", "dots"}, {"body", body}});
  const std::vector<SmtpSink::Mail> mails = sink.mails();
  ASSERT_EQ(mails.size(), 1U);
  EXPECT_EQ(mails[0].recipients.size(), 1U);
  EXPECT_THAT(mails[0].data, HasSubstr(base::to_base64(body)));
}

TEST_F(Notify, TheStepsOwnServerAndSenderWin) {
  SmtpSink other;
  result("send_email", {{"to", List{"a@example.com"}},
                        {"from", "me@example.com"},
                        {"smtp_host", "127.0.0.1"},
                        {"smtp_port", other.port()},
                        {"subject", "Grüße"},
                        {"body", "x"}});
  EXPECT_TRUE(sink.mails().empty());
  ASSERT_EQ(other.mails().size(), 1U);
  EXPECT_EQ(other.mails()[0].from, "<me@example.com>");
  EXPECT_THAT(other.mails()[0].data, HasSubstr("Subject: =?UTF-8?B?R3LDvMOfZQ==?="));
}

TEST_F(Notify, MailThatWouldInjectOrReachOutsideIsRefusedUnsent) {
  const struct {
    Map kwargs;
    std::string named;
  } cases[] = {
      {{{"to", "a@example.com"}, {"subject", "hi\r\nBcc: victim@example.com"}}, "'subject'"},
      {{{"to", "a@example.com\r\nRCPT TO:<victim@example.com>"}}, "'to'"},
      {{{"to", "a@example.com"}, {"cc", List{"b@example.com\nX: y"}}}, "'cc'"},
      {{{"to", "a@example.com"}, {"from", "me@example.com\r\nBcc: v@example.com"}}, "'from'"},
      {{{"to", List{}}}, "'to'"},
      {{{"to", 5}}, "'to'"},
      {{{"to", "a@example.com"}, {"smtp_port", 0}}, "'smtp_port'"},
      {{{"to", "a@example.com"}, {"attachments", List{"../../etc/passwd"}}}, "../../etc/passwd"},
      {{{"to", "a@example.com"}, {"attachments", List{"missing.txt"}}}, "missing.txt"},
      {{{"to", "a@example.com"}, {"attachments", List{"link.txt"}}}, "link.txt"},
  };
  std::filesystem::create_symlink("/etc/hostname", files / "link.txt");
  for (const auto& each : cases) {
    EXPECT_THAT(failure("send_email", each.kwargs).what(), HasSubstr(each.named)) << each.named;
  }
  // The attachments together are held in memory: past the limit, none is read.
  std::ofstream(files / "half.bin") << std::string(600, 'h');
  world.settings.http_answer_limit = 1024;
  EXPECT_THAT(failure("send_email",
                      {{"to", "a@example.com"}, {"attachments", List{"half.bin", "half.bin"}}})
                  .what(),
              HasSubstr("HTTP_ANSWER_LIMIT_MB"));
  EXPECT_EQ(sink.connections(), 0);
}

// An IRC server of the test's own, and a listener in its channel.
class Irc : public Notify {
 protected:
  // A listener that has joined #alerts.
  Socket listener() const {
    std::optional<Socket> joined = server.listener("#alerts");
    if (!joined) throw std::runtime_error("the listener could not join #alerts");
    return std::move(*joined);
  }

  Map notice(const Map& more = {}) const {
    Map kwargs{{"host", "127.0.0.1"},
               {"port", server.port()},
               {"nick", "alertbot"},
               {"channel", "alerts"},
               {"text", "Run 42 failed."}};
    kwargs.update(more);
    return kwargs;
  }

  test::IrcServer server;
};

TEST_F(Irc, SaysTheMessageInTheChannel) {
  Socket watcher = listener();
  const Value sent = result("send_irc_notification", notice());
  EXPECT_EQ(sent["channel"], Value("#alerts"));
  std::vector<std::string> heard;
  while (const auto line = watcher.line()) {
    if (line->find("PRIVMSG") != std::string::npos) heard.push_back(*line);
    if (line->find("QUIT") != std::string::npos) break;
  }
  ASSERT_EQ(heard.size(), 1U);
  EXPECT_THAT(heard[0], ::testing::StartsWith(":alertbot!"));
  EXPECT_THAT(heard[0], ::testing::EndsWith("PRIVMSG #alerts :Run 42 failed."));
}

TEST_F(Irc, SpeaksTls) {
  Socket watcher = listener();
  result("send_irc_notification",
         notice({{"port", server.tls_port()}, {"use_tls", true}, {"verify", false}}));
  bool heard = false;
  while (const auto line = watcher.line()) {
    heard = heard || line->ends_with("PRIVMSG #alerts :Run 42 failed.");
    if (line->find("QUIT") != std::string::npos) break;
  }
  EXPECT_TRUE(heard);
  EXPECT_EQ(
      failure("send_irc_notification", notice({{"port", server.tls_port()}, {"use_tls", true}}))
          .kind(),
      "IRCError");
}

// Mail and chat go through the ALL_PROXY of the proxy table as a tunnel, unless NO_PROXY exempts
// the server; a proxy for HTTP alone is not theirs.
TEST_F(Irc, MailAndChatGoThroughTheProxyTablesTunnel) {
  test::TunnelProxy proxy;
  world.proxies.set("HTTP_PROXY", "http://127.0.0.1:9");
  world.proxies.set("ALL_PROXY", proxy.url());
  Socket watcher = listener();
  result("send_email", {{"to", "a@example.com"}, {"subject", "through"}, {"body", "x"}});
  result("send_irc_notification", notice());
  EXPECT_THAT(proxy.targets(), ElementsAre(fmt::format("127.0.0.1:{}", sink.port()),
                                           fmt::format("127.0.0.1:{}", server.port())));
  ASSERT_EQ(sink.mails().size(), 1U);
  EXPECT_THAT(sink.mails()[0].data, HasSubstr("Subject: through"));
  bool heard = false;
  while (const auto line = watcher.line()) {
    heard = heard || line->ends_with("PRIVMSG #alerts :Run 42 failed.");
    if (line->find("QUIT") != std::string::npos) break;
  }
  EXPECT_TRUE(heard);

  world.proxies.set("NO_PROXY", "127.0.0.1");
  result("send_email", {{"to", "a@example.com"}, {"subject", "direct"}, {"body", "x"}});
  EXPECT_EQ(proxy.targets().size(), 2U);
  EXPECT_EQ(sink.mails().size(), 2U);
  world.proxies.erase("NO_PROXY");
  world.proxies.erase("ALL_PROXY");
  result("send_irc_notification", notice());
  EXPECT_EQ(proxy.targets().size(), 2U);
}

TEST_F(Irc, RefusesLineBreaksAndReportsRefusals) {
  const struct {
    Map change;
    std::string named;
  } cases[] = {
      {{{"text", "hi\r\nQUIT"}}, "'text'"},
      {{{"channel", "#alerts\r\nJOIN #other"}}, "'channel'"},
      {{{"channel", "#a b"}}, "'channel'"},
      {{{"nick", "bot\nX"}}, "'nick'"},
      {{{"password", "p\r\nQUIT"}}, "'password'"},
      {{{"host", Value(3)}}, "'host'"},
      {{{"port", 70000}}, "'port'"},
  };
  for (const auto& each : cases) {
    EXPECT_THAT(failure("send_irc_notification", notice(each.change)).what(), HasSubstr(each.named))
        << each.named;
  }
  // A nick that is taken is the server's refusal.
  Socket watcher = listener();
  const base::Error taken = failure("send_irc_notification", notice({{"nick", "watcher"}}));
  EXPECT_EQ(taken.kind(), "IRCError");
  EXPECT_THAT(taken.what(), HasSubstr("433"));
}

// A server that takes connections and never says a word: each step gives up within the task's
// deadline, and lets the family's other branches go on meanwhile.
TEST_F(Notify, SilentServersTimeOutWithinTheDeadlineWithTheFamilyFree) {
  const Socket silent = Socket::listening();
  const Value port = silent.port();
  const struct {
    std::string key;
    Map kwargs;
  } cases[] = {
      {"send_email", {{"to", "a@example.com"}, {"smtp_port", port}}},
      {"send_irc_notification",
       {{"host", "127.0.0.1"}, {"port", port}, {"channel", "#a"}, {"text", "m"}}},
      {"fetch_email",
       {{"host", "127.0.0.1"},
        {"port", port},
        {"username", "u"},
        {"password", "p"},
        {"use_tls", false}}},
      {"run_remote_command",
       {{"host", "127.0.0.1"},
        {"port", port},
        {"username", "u"},
        {"password", "p"},
        {"command", "true"}}},
  };
  for (const auto& each : cases) {
    std::atomic<bool> done = false;
    std::atomic<bool> free = false;
    std::thread sibling([&] {
      while (!done) {
        if (family->mutex().try_lock()) {
          family->mutex().unlock();
          free = true;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const base::Error error = failure(each.key, each.kwargs, base::Deadline::after(1500ms));
    done = true;
    sibling.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << each.key;
    EXPECT_TRUE(free) << each.key;
  }
}

}  // namespace
}  // namespace workflow::builtins
