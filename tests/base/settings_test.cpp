#include "base/settings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"

namespace base {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::Pair;

const std::vector<std::string> kSecrets = {
    "DATABASE_URL",          "BROKER_URL", "CACHE_URL", "GANTREL_URL", "APPLIANCE_PUBLIC_KEY",
    "APPLIANCE_PRIVATE_KEY", "SECRET_KEY",
};

// The repository's config.ini with values for the secrets, as scripts/run gives them.
class SettingsTest : public testing::Test {
 protected:
  Settings parse() const { return Settings::parse(file_, lookup()); }

  // The text of the error that parse() throws.
  std::string failure() const {
    try {
      parse();
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), "SettingsError");
      return error.message();
    }
    ADD_FAILURE() << "the settings parsed";
    return "";
  }

  Settings::Overrides lookup() const {
    return [this](const std::string& key) -> std::optional<std::string> {
      const auto found = overrides_.find(key);
      if (found == overrides_.end()) return std::nullopt;
      return found->second;
    };
  }

  std::string file_ = read_file(BRIMOR_SOURCE_DIR "/config.ini");
  std::map<std::string, std::string> overrides_ = {
      {"DATABASE_URL", "postgresql://brimor:pg-hush@127.0.0.1:5432/brimor"},
      {"BROKER_URL", "amqp://brimor:mq-hush@127.0.0.1:5672/brimor"},
      {"CACHE_URL", "redis://:cache-hush@127.0.0.1:6379/0"},
      {"GANTREL_URL", "https://127.0.0.1:8443"},
      {"APPLIANCE_PUBLIC_KEY", "public-hush"},
      {"APPLIANCE_PRIVATE_KEY", "private-hush"},
      {"SECRET_KEY", "secret-hush"},
  };
};

TEST_F(SettingsTest, ReadsEveryKeyOfTheRepositoryFile) {
  const Settings settings = parse();
  EXPECT_EQ(settings.database_url, "postgresql://brimor:pg-hush@127.0.0.1:5432/brimor");
  EXPECT_EQ(settings.broker_url, "amqp://brimor:mq-hush@127.0.0.1:5672/brimor");
  EXPECT_EQ(settings.cache_url, "redis://:cache-hush@127.0.0.1:6379/0");
  EXPECT_EQ(settings.gantrel_url, "https://127.0.0.1:8443");
  EXPECT_EQ(settings.appliance_public_key, "public-hush");
  EXPECT_EQ(settings.appliance_private_key, "private-hush");
  EXPECT_EQ(settings.secret_key, "secret-hush");

  EXPECT_EQ(settings.http_listen.host, "127.0.0.1");
  EXPECT_EQ(settings.http_listen.port, 9191);
  EXPECT_EQ(settings.log_level, LogLevel::warning);
  EXPECT_FALSE(settings.debug);
  EXPECT_EQ(settings.worker_concurrency, 16);
  EXPECT_EQ(settings.maintenance_interval, std::chrono::seconds(60));
  EXPECT_EQ(settings.voskeld_task_soft_time_limit, std::chrono::seconds(1800));
  EXPECT_EQ(settings.voskel_task_time_limit, std::chrono::seconds(2400));

  EXPECT_TRUE(settings.parallel_path);
  EXPECT_EQ(settings.parallel_branch_thread_pool, 8);
  EXPECT_EQ(settings.thread_pool_worker, 8);
  EXPECT_EQ(settings.sync_delay_limit, std::chrono::seconds(60));
  EXPECT_EQ(settings.ref_self_pb_loop_level, 10);
  EXPECT_FALSE(settings.copy_env_for_reference_workflow);
  EXPECT_FALSE(settings.log_request_in_workflow);
  EXPECT_EQ(settings.quenta_null, "<NUL>");

  EXPECT_TRUE(settings.enable_priority);
  EXPECT_EQ(settings.high_priority, 9);
  EXPECT_EQ(settings.normal_priority, 5);
  EXPECT_EQ(settings.low_priority, 1);
  EXPECT_THAT(settings.priority_picklist_map,
              ElementsAre(Pair("High", 9), Pair("Low", 1), Pair("Medium", 5)));

  EXPECT_THAT(settings.must_eval_data_types, ElementsAre(Value::Kind::map, Value::Kind::list,
                                                         Value::Kind::boolean, Value::Kind::null));
  EXPECT_TRUE(settings.block_in_template.empty());

  EXPECT_EQ(settings.http_answer_limit, std::int64_t{64} << 20);
  EXPECT_EQ(settings.http_download_limit, std::int64_t{10240} << 20);
  EXPECT_EQ(settings.http_max_connections, 10000);
  EXPECT_EQ(settings.http_head_timeout, std::chrono::seconds(10));
  EXPECT_EQ(settings.http_idle_timeout, std::chrono::seconds(75));

  EXPECT_EQ(settings.remote_request.exchange, "texchange.quenta.brimor");
  EXPECT_EQ(settings.remote_request.routing_key, "route.brimor.action.remoterequest");
  EXPECT_EQ(settings.remote_response.exchange, "texchange.quenta.brimor");
  EXPECT_EQ(settings.remote_response.routing_key, "route.brimor.action.remoteresponse");

  EXPECT_EQ(settings.api_statement_timeout, std::chrono::seconds(30));
  EXPECT_EQ(settings.broker_consumer_timeout, std::chrono::seconds(1800));
  EXPECT_EQ(settings.tmp_file_root, "/tmp/brimor");
  EXPECT_EQ(settings.docs_root, "docs");
  EXPECT_EQ(settings.output_format_file, "src/workflow/views/output_format.json");
  EXPECT_EQ(settings.mail_settings_file, "brimor/config");
  EXPECT_EQ(settings.database_folder, "/var/lib/postgresql");
  EXPECT_FALSE(settings.database_step_allow_socket);
}

TEST_F(SettingsTest, OverridesWinOverTheFile) {
  overrides_["WORKER_CONCURRENCY"] = " 4 ";
  overrides_["HTTP_LISTEN"] = "[::1]:8080";
  overrides_["MUST_EVAL_DATA_TYPES"] = R"(["integer", "float", "text"])";
  overrides_["BLOCK_IN_TEMPLATE"] = R"(["__class__", "import"])";
  overrides_["LOG_LEVEL"] = "debug";
  const Settings settings = parse();
  EXPECT_EQ(settings.worker_concurrency, 4);
  EXPECT_EQ(settings.http_listen.host, "::1");
  EXPECT_EQ(settings.http_listen.port, 8080);
  EXPECT_THAT(settings.must_eval_data_types,
              ElementsAre(Value::Kind::integer, Value::Kind::floating, Value::Kind::text));
  EXPECT_THAT(settings.block_in_template, ElementsAre("__class__", "import"));
  EXPECT_EQ(settings.log_level, LogLevel::debug);
}

struct Malformed {
  std::string key;
  std::string value;
  std::string says;
};

TEST_F(SettingsTest, MalformedValueNamesItsKey) {
  const Malformed cases[] = {
      {"WORKER_CONCURRENCY", "x", "WORKER_CONCURRENCY must be a whole number, not 'x'"},
      {"WORKER_CONCURRENCY", "0", "WORKER_CONCURRENCY must be at least 1, not 0"},
      {"WORKER_CONCURRENCY", "99999999999", "WORKER_CONCURRENCY must be a whole number"},
      {"MAINTENANCE_INTERVAL", "1.5", "MAINTENANCE_INTERVAL must be a whole number"},
      {"SYNC_DELAY_LIMIT", "-1", "SYNC_DELAY_LIMIT must be at least 0"},
      {"API_STATEMENT_TIMEOUT", "0", "API_STATEMENT_TIMEOUT must be at least 1, not 0"},
      {"BROKER_CONSUMER_TIMEOUT", "0", "BROKER_CONSUMER_TIMEOUT must be at least 1, not 0"},
      {"THREAD_POOL_WORKER", "", "THREAD_POOL_WORKER must be a whole number"},
      {"HIGH_PRIORITY", "10", "HIGH_PRIORITY must be from 0 to 9, not 10"},
      {"LOW_PRIORITY", "-1", "LOW_PRIORITY must be from 0 to 9"},
      {"DEBUG", "yes", "DEBUG must be true or false, not 'yes'"},
      {"PARALLEL_PATH", "True", "PARALLEL_PATH must be true or false"},
      {"LOG_LEVEL", "verbose", "LOG_LEVEL must be debug, info, warning or error, not 'verbose'"},
      {"HTTP_LISTEN", "localhost", "HTTP_LISTEN must be host:port"},
      {"HTTP_LISTEN", ":9191", "HTTP_LISTEN must be host:port"},
      {"HTTP_LISTEN", "127.0.0.1:0", "HTTP_LISTEN must be host:port"},
      {"HTTP_LISTEN", "127.0.0.1:65536", "HTTP_LISTEN must be host:port"},
      {"PRIORITY_PICKLIST_MAP", "{", "PRIORITY_PICKLIST_MAP must be JSON"},
      {"PRIORITY_PICKLIST_MAP", "[1]", "PRIORITY_PICKLIST_MAP must be a JSON map"},
      {"PRIORITY_PICKLIST_MAP", R"({"High": 10})", "PRIORITY_PICKLIST_MAP must be a JSON map"},
      {"PRIORITY_PICKLIST_MAP", R"({"High": "9"})", "PRIORITY_PICKLIST_MAP must be a JSON map"},
      {"MUST_EVAL_DATA_TYPES", R"(["dict"])", "MUST_EVAL_DATA_TYPES names the kind 'dict'"},
      {"MUST_EVAL_DATA_TYPES", "{}", "MUST_EVAL_DATA_TYPES must be a JSON list of texts"},
      {"BLOCK_IN_TEMPLATE", "[1]", "BLOCK_IN_TEMPLATE must be a JSON list of texts"},
      {"BLOCK_IN_TEMPLATE", "import", "BLOCK_IN_TEMPLATE must be JSON"},
      {"QUEUE", "{}", "QUEUE must map \"queue_brimor_action_remoterequest\""},
      {"QUEUE",
       R"({"queue_brimor_action_remoterequest": {"exchangeName": "x", "routingKey": "y"}})",
       "QUEUE must map \"queue_brimor_action_remoteresponse\""},
      {"TMP_FILE_ROOT", "", "TMP_FILE_ROOT must be a path"},
      {"HTTP_ANSWER_LIMIT_MB", "0", "HTTP_ANSWER_LIMIT_MB must be at least 1, not 0"},
      {"HTTP_MAX_CONNECTIONS", "many", "HTTP_MAX_CONNECTIONS must be a whole number"},
  };
  for (const Malformed& malformed : cases) {
    const auto saved = overrides_;
    overrides_[malformed.key] = malformed.value;
    EXPECT_THAT(failure(), HasSubstr(malformed.says)) << malformed.key << " = " << malformed.value;
    overrides_ = saved;
  }
}

TEST_F(SettingsTest, MissingOrEmptySecretNamesItsKey) {
  for (const std::string& key : kSecrets) {
    const auto saved = overrides_;
    overrides_.erase(key);
    EXPECT_THAT(failure(), HasSubstr(key + " is missing"));
    overrides_[key] = "  ";
    EXPECT_THAT(failure(), HasSubstr(key + " is missing"));
    overrides_ = saved;
  }
}

TEST_F(SettingsTest, MalformedSecretIsNeverShown) {
  const Malformed cases[] = {
      {"DATABASE_URL", "mysql://brimor:pg-hush@127.0.0.1/brimor",
       "DATABASE_URL must be a URL that starts with postgresql://"},
      {"BROKER_URL", "mq-hush", "BROKER_URL must be a URL that starts with amqp://"},
      {"CACHE_URL", "cache-hush", "CACHE_URL must be a URL that starts with redis://"},
      {"GANTREL_URL", "ftp://gantrel-hush",
       "GANTREL_URL must be a URL that starts with http(s)://"},
  };
  for (const Malformed& malformed : cases) {
    const auto saved = overrides_;
    overrides_[malformed.key] = malformed.value;
    const std::string text = failure();
    EXPECT_THAT(text, HasSubstr(malformed.says));
    EXPECT_THAT(text, Not(HasSubstr("hush")));
    overrides_ = saved;
  }
}

TEST_F(SettingsTest, KeyAbsentFromFileAndOverridesIsMissing) {
  file_ = "HTTP_LISTEN = 127.0.0.1:9191\n";
  EXPECT_THAT(failure(), HasSubstr("LOG_LEVEL is missing"));
}

TEST_F(SettingsTest, UnknownKeyInTheFileIsRefused) {
  file_ += "WORKER_CONCURENCY = 4\n";
  EXPECT_THAT(failure(),
              HasSubstr("WORKER_CONCURENCY is no setting (did you mean WORKER_CONCURRENCY?)"));
}

struct Variables {
  std::vector<std::string> names;
  // Empty when they pass.
  std::string says;
};

TEST(SettingsVariables, EveryBrimorVariableMustNameASetting) {
  const Variables cases[] = {
      {{"PATH", "HOME", "BRIMOR_CONFIG", "BRIMOR_WORKER_CONCURRENCY", "BRIMOR_SECRET_KEY"}, ""},
      {{"BRIMORDEV_JOBS", "brimor_anything", "XBRIMOR_DEBUG"}, ""},
      {{"BRIMOR_VOSKEL_TASK_SOFT_TIME_LIMIT"},
       "a variable BRIMOR_VOSKEL_TASK_SOFT_TIME_LIMIT (did you mean "
       "BRIMOR_VOSKELD_TASK_SOFT_TIME_LIMIT?) that is no setting"},
      {{"BRIMOR_JOBS"}, "a variable BRIMOR_JOBS that is no setting"},
      {{"BRIMOR_DEBUG", "BRIMOR_LOGLEVEL", "BRIMOR_", "BRIMOR_CONFIGFILE"},
       "variables BRIMOR_LOGLEVEL (did you mean BRIMOR_LOG_LEVEL?), BRIMOR_, BRIMOR_CONFIGFILE "
       "(did you mean BRIMOR_CONFIG?) that are no setting"},
      {{"BRIMOR_debug"}, "BRIMOR_debug (did you mean BRIMOR_DEBUG?)"},
      {{"BRIMOR_" + std::string(100000, 'A')}, "that is no setting"},
  };
  for (const Variables& given : cases) {
    const std::string listed = testing::PrintToString(given.names);
    try {
      Settings::refuse_unknown_variables(given.names);
      EXPECT_EQ(given.says, "") << listed << " passed";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), "SettingsError");
      EXPECT_NE(given.says, "") << listed << " was refused: " << error.message();
      EXPECT_THAT(error.message(), HasSubstr(given.says)) << listed;
    }
  }
}

TEST(ParseIni, ReadsKeyValueLines) {
  const auto entries = parse_ini(
      "# a comment\n"
      "; another = comment\n"
      "[section]\n"
      "\n"
      "  PLAIN =  spaced value  \r\n"
      "EQUALS=a=b\n"
      "HASH = one # two\n"
      "EMPTY =\n"
      "TWICE = first\n"
      "TWICE = second");
  EXPECT_THAT(entries,
              ElementsAre(Pair("EMPTY", ""), Pair("EQUALS", "a=b"), Pair("HASH", "one # two"),
                          Pair("PLAIN", "spaced value"), Pair("TWICE", "second")));
}

TEST(ParseIni, RefusesLineWithoutKey) {
  for (const std::string_view text : {"A = 1\nstray words\n", "= value\n"}) {
    EXPECT_THROW(parse_ini(text), Error) << text;
  }
}

TEST(ReadFile, NamesThePathItCannotRead) {
  try {
    read_file("/nonexistent/brimor.ini");
    ADD_FAILURE() << "read a file that is not there";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), "OSError");
    EXPECT_THAT(error.message(), HasSubstr("/nonexistent/brimor.ini"));
  }
  EXPECT_THROW(read_file("/"), Error);
}

std::string failure_of_load() {
  try {
    Settings::load();
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), "SettingsError");
    return error.message();
  }
  ADD_FAILURE() << "the settings loaded";
  return "";
}

TEST(SettingsLoad, ReadsTheNamedFileAndTheVariables) {
  const std::string path = testing::TempDir() + "/brimor_settings_test.ini";
  std::ofstream(path) << read_file(BRIMOR_SOURCE_DIR "/config.ini");
  setenv("BRIMOR_CONFIG", path.c_str(), 1);
  for (const std::string& key : kSecrets) setenv(("BRIMOR_" + key).c_str(), "x", 1);
  setenv("BRIMOR_DATABASE_URL", "postgresql://127.0.0.1/brimor", 1);
  setenv("BRIMOR_BROKER_URL", "amqp://127.0.0.1", 1);
  setenv("BRIMOR_CACHE_URL", "redis://127.0.0.1", 1);
  setenv("BRIMOR_GANTREL_URL", "http://127.0.0.1:1", 1);
  setenv("BRIMOR_WORKER_CONCURRENCY", "3", 1);
  const Settings settings = Settings::load();
  EXPECT_EQ(settings.worker_concurrency, 3);
  EXPECT_EQ(settings.secret_key, "x");
  EXPECT_EQ(settings.thread_pool_worker, 8);

  setenv("BRIMOR_WORKER_CONCURENCY", "3", 1);
  EXPECT_THAT(failure_of_load(), HasSubstr("BRIMOR_WORKER_CONCURENCY (did you mean "
                                           "BRIMOR_WORKER_CONCURRENCY?) that is no setting"));
  unsetenv("BRIMOR_WORKER_CONCURENCY");

  setenv("BRIMOR_CONFIG", "/nonexistent/brimor.ini", 1);
  EXPECT_THAT(failure_of_load(), HasSubstr("'/nonexistent/brimor.ini'"));
  EXPECT_THAT(failure_of_load(), HasSubstr("(BRIMOR_CONFIG)"));
}

// Started where there is no config.ini, a process says where it looked and how to name another.
TEST(SettingsLoad, AMissingConfigIniSaysThatBrimorConfigNamesAnother) {
  const std::filesystem::path empty = std::filesystem::path(testing::TempDir()) / "brimor-no-ini";
  std::filesystem::create_directories(empty);
  unsetenv("BRIMOR_CONFIG");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(empty);
  const std::string text = failure_of_load();
  std::filesystem::current_path(before);
  EXPECT_THAT(text, HasSubstr("cannot open 'config.ini'"));
  EXPECT_THAT(text, HasSubstr(empty.string()));
  EXPECT_THAT(text, HasSubstr("name the settings file in BRIMOR_CONFIG"));
}

// A service started from any folder finds the files that its settings name.
TEST(SettingsLoad, RelativePathsStartAtTheSettingsFileOrTheWorkingDirectory) {
  const std::filesystem::path folder = std::filesystem::path(testing::TempDir()) / "brimor-paths";
  std::filesystem::create_directories(folder / "etc");
  std::ofstream(folder / "etc" / "brimor.ini")
      << read_file(BRIMOR_SOURCE_DIR "/config.ini") << "\nDOCS_ROOT = ../share/docs\n";
  setenv("BRIMOR_CONFIG", (folder / "etc" / "brimor.ini").c_str(), 1);
  for (const std::string& key : kSecrets) setenv(("BRIMOR_" + key).c_str(), "x", 1);
  setenv("BRIMOR_DATABASE_URL", "postgresql://127.0.0.1/brimor", 1);
  setenv("BRIMOR_BROKER_URL", "amqp://127.0.0.1", 1);
  setenv("BRIMOR_CACHE_URL", "redis://127.0.0.1", 1);
  setenv("BRIMOR_GANTREL_URL", "http://127.0.0.1:1", 1);
  setenv("BRIMOR_MAIL_SETTINGS_FILE", "mail/config", 1);
  unsetenv("BRIMOR_WORKER_CONCURRENCY");

  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path("/");
  const Settings settings = Settings::load();
  std::filesystem::current_path(before);
  unsetenv("BRIMOR_MAIL_SETTINGS_FILE");

  EXPECT_EQ(settings.output_format_file, folder / "etc/src/workflow/views/output_format.json");
  EXPECT_EQ(settings.docs_root, folder / "share/docs");
  EXPECT_EQ(settings.mail_settings_file, "/mail/config");
  EXPECT_EQ(settings.tmp_file_root, "/tmp/brimor");
  EXPECT_EQ(settings.database_folder, "/var/lib/postgresql");
}

}  // namespace
}  // namespace base
