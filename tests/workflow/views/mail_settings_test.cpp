#include "workflow/views/mail_settings.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json.h"
#include "base/settings.h"
#include "fixture.h"
#include "support/threads.h"
#include "workflow/builtins/password_store.h"
#include "workflow/views/plain_views.h"

BRIMOR_CONCURRENT_TESTS("MailSettingsApi.PostsAtTheSameTimeLoseNoChange");

namespace workflow::views::tests {
namespace {

using base::Map;
using base::Value;
using ::testing::HasSubstr;
using ::testing::Not;

Value posted(const char* json) { return base::parse_json(json); }

TEST(MailSettingsFile, ReadsTheLastLineOfEachKeyInTheOrderOfTheFirst) {
  const Map read = read_mail_settings(
      "# SMTP_HOST = 'comment'\n"
      "EMAIL_PORT = 25\n"
      "SMTP_HOST = 'first'\n"
      "  EMAIL_TIMEOUT = 5\n"
      "import os\n"
      "EMAIL_HOST_PASSWORD = 'never shown'\n"
      "SMTP_HOSTNAME = 'it\\'s = \\\\ here'\n"
      "EMAIL_HOST_USER = bare'quote\n"
      "EMAIL_PORT = -1\n"
      "EMAIL_TIMEOUT=+30");
  EXPECT_EQ(
      base::to_json(read),
      R"({"smtpPort":-1,"smtpHost":"it's = \\ here","smtpUser":"barequote","smtpTimeout":30})");
}

TEST(MailSettingsFile, OnlyTheWordTrueIsTrue) {
  const std::pair<const char*, bool> cases[] = {
      {"True", true}, {"true", false}, {"'True'", false}, {"1", false}, {"  True  ", true}};
  for (const auto& [value, flag] : cases) {
    EXPECT_EQ(read_mail_settings(std::string("EMAIL_USE_TLS =") + value + "\n")["smtpUseTLS"],
              Value(flag))
        << value;
  }
}

TEST(MailSettingsFile, ALineThatCannotBeReadFailsTheRead) {
  for (const char* content : {"EMAIL_PORT = '25'\n", "EMAIL_TIMEOUT = 1.5\n", "SMTP_HOST\n",
                              "EMAIL_PORT = 99999999999999999999\n", "EMAIL_PORT =\n"}) {
    EXPECT_THROW(read_mail_settings(content), base::Error) << content;
  }
}

TEST(MailSettingsFile, APostReplacesTheKeysLinesAndAddsNone) {
  const std::string before =
      "# mail\n"
      "SMTP_HOST = 'old'\n"
      "  SMTP_HOST = 'indented'\n"
      "EMAIL_PORT = 25\n"
      "SMTP_HOST = 'again'\n"
      "EMAIL_HOST_PASSWORD = 'clear'\n"
      "EMAIL_USE_TLS = False";
  const MailRewrite after = rewrite_mail_settings(
      before, posted(R"({"smtpHost": "new", "smtpPort": "0025", "smtpUseTLS": true,
                         "smtpPassword": "s3cret", "smtpUser": "nobody", "smtpTimeout": 9,
                         "other": 1})"));
  EXPECT_EQ(after.content,
            "# mail\n"
            "SMTP_HOST = 'new'\n"
            "  SMTP_HOST = 'indented'\n"
            "EMAIL_PORT = 25\n"
            "SMTP_HOST = 'new'\n"
            "EMAIL_HOST_PASSWORD = ''\n"
            "EMAIL_USE_TLS = True\n");
  EXPECT_EQ(after.password, "s3cret");

  const MailRewrite untouched = rewrite_mail_settings(before, posted("{}"));
  EXPECT_EQ(untouched.content, before);
  EXPECT_EQ(untouched.password, std::nullopt);
  // The password is kept though the file has no line for it.
  EXPECT_EQ(rewrite_mail_settings("# none\n", posted(R"({"smtpPassword": ""})")).password, "");
}

TEST(MailSettingsFile, APostedTextComesBackAsItWasAndCannotAddALine) {
  const char* const texts[] = {R"(it's = \ 'quoted' \')", "ünïcode", "", "\\"};
  for (const char* text : texts) {
    const MailRewrite after =
        rewrite_mail_settings("DEFAULT_FROM_EMAIL = 'x'\n", Map{{"smtpDefaultFrom", text}});
    EXPECT_EQ(read_mail_settings(after.content)["smtpDefaultFrom"], Value(text)) << text;
    EXPECT_EQ(std::count(after.content.begin(), after.content.end(), '\n'), 1) << after.content;
  }
}

TEST(MailSettingsFile, AValueOfTheWrongFormRefusesThePostAndNamesOnlyItsKey) {
  const std::string file =
      "SMTP_HOST = 'h'\nEMAIL_PORT = 25\nEMAIL_USE_TLS = False\nEMAIL_TIMEOUT = 5\n";
  const std::pair<const char*, const char*> cases[] = {
      {R"({"smtpHost": "a\nEMAIL_PORT = 1"})", "smtpHost"},
      {R"({"smtpHost": "tab\there"})", "smtpHost"},
      {R"({"smtpHost": null})", "smtpHost"},
      {R"({"smtpHost": 7})", "smtpHost"},
      {R"({"smtpPort": "twenty"})", "smtpPort"},
      {R"({"smtpPort": "-25"})", "smtpPort"},
      {R"({"smtpPort": 2.5})", "smtpPort"},
      {R"({"smtpPort": true})", "smtpPort"},
      {R"({"smtpTimeout": " 5"})", "smtpTimeout"},
      {R"({"smtpUseTLS": "yes"})", "smtpUseTLS"},
      {R"({"smtpUseTLS": "true"})", "smtpUseTLS"},
      {R"({"smtpUseTLS": 1})", "smtpUseTLS"},
      {R"({"smtpPassword": 1234})", "smtpPassword"},
      {R"([1])", "map"},
  };
  for (const auto& [body, key] : cases) {
    try {
      rewrite_mail_settings(file, posted(body));
      ADD_FAILURE() << body << " was taken";
    } catch (const base::Error& error) {
      EXPECT_THAT(error.message(), HasSubstr(key)) << body;
      EXPECT_THAT(error.message(), Not(HasSubstr("twenty"))) << body;
    }
  }
  // A key without a line is not tested: nothing would be written for it.
  EXPECT_EQ(rewrite_mail_settings(file, posted(R"({"smtpUser": null})")).content, file);
}

class MailSettingsApi : public ApiTest {
 protected:
  MailSettingsApi() {
    add_plain_view_routes(router_, world_.services);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    world_.settings.mail_settings_file = folder_ / "config";
    db_.execute("DELETE FROM password_store WHERE name = 'EMAIL_HOST_PASSWORD'");
  }
  ~MailSettingsApi() override { std::filesystem::remove_all(folder_); }

  void write(const std::string& content) {
    std::ofstream(world_.settings.mail_settings_file, std::ios::binary) << content;
  }
  std::string content() const { return base::read_file(world_.settings.mail_settings_file); }
  std::optional<std::string> stored() {
    return builtins::PasswordStore(world_.settings, db_).get("EMAIL_HOST_PASSWORD");
  }
  Answer post(const std::string& body) { return call("POST", "/wf/workflow/mail-settings/", body); }
  std::size_t files() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder_),
                                                  std::filesystem::directory_iterator()));
  }

  std::filesystem::path folder_ = std::filesystem::temp_directory_path() /
                                  ("brimor-mail-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(MailSettingsApi, APostRewritesTheFileKeepsItsModeAndStoresThePassword) {
  write("import os\nSMTP_HOST = 'old'\nEMAIL_HOST_PASSWORD = 'clear'\nEMAIL_PORT = 25");
  ::chmod(world_.settings.mail_settings_file.c_str(), 0640);

  const Answer answer = post(R"({"smtpHost": "mail.example.com", "smtpPort": 587,
                                 "smtpPassword": "p'w\nd"})");
  ASSERT_EQ(answer.status, 200) << answer.json;
  EXPECT_EQ(base::to_json(answer.json), R"({"smtpHost":"mail.example.com","smtpPort":587})");
  EXPECT_EQ(get("/wf/workflow/mail-settings/").json, answer.json);
  EXPECT_EQ(content(),
            "import os\nSMTP_HOST = 'mail.example.com'\nEMAIL_HOST_PASSWORD = ''\n"
            "EMAIL_PORT = 587\n");
  EXPECT_EQ(stored(), "p'w\nd");
  struct stat mode {};
  ::stat(world_.settings.mail_settings_file.c_str(), &mode);
  EXPECT_EQ(mode.st_mode & 07777, 0640U);
  EXPECT_EQ(files(), 1U);
  EXPECT_EQ(call("PUT", "/wf/workflow/mail-settings/", "{}").status, 405);
}

TEST_F(MailSettingsApi, ARefusedPostChangesNothing) {
  const std::string before = "SMTP_HOST = 'h'\nEMAIL_PORT = 25\n";
  write(before);
  const std::pair<const char*, const char*> cases[] = {
      {R"({"smtpPassword": "new", "smtpPort": "x"})", "smtpPort must be a whole number."},
      {R"({"smtpHost": "a\nb"})", "smtpHost must be a text without control characters."},
      {R"({"smtpHost": null})", "smtpHost must be a text without control characters."},
      {R"({"smtpPassword": 7})", "smtpPassword must be a text."},
      {"[]", "The mail settings are a map."}};
  for (const auto& [body, reason] : cases) {
    const Answer refused = post(body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(refused.message(), reason) << body;
  }
  EXPECT_EQ(post("{not json").status, 400);
  EXPECT_EQ(content(), before);
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(files(), 1U);
}

TEST_F(MailSettingsApi, AMissingFileIsAServerErrorAndIsNotMade) {
  EXPECT_EQ(get("/wf/workflow/mail-settings/").status, 500);
  const Answer refused = post(R"({"smtpHost": "h"})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_TRUE(refused.json.is_null());
  EXPECT_EQ(files(), 0U);
}

TEST_F(MailSettingsApi, PostsAtTheSameTimeLoseNoChange) {
  write("SMTP_HOST = 'h'\nEMAIL_HOST_USER = 'u'\n");
  constexpr int kRounds = 15;
  const auto posting = [this](const char* key) {
    return std::thread([this, key] {
      for (int round = 0; round < kRounds; ++round) {
        EXPECT_EQ(post(fmt::format(R"({{"{}": "{}"}})", key, round)).status, 200);
      }
    });
  };
  std::thread hosts = posting("smtpHost");
  std::thread users = posting("smtpUser");
  hosts.join();
  users.join();
  EXPECT_EQ(content(), fmt::format("SMTP_HOST = '{0}'\nEMAIL_HOST_USER = '{0}'\n", kRounds - 1));
}

}  // namespace
}  // namespace workflow::views::tests
