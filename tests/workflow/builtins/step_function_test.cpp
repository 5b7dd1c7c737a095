#include "workflow/builtins/step_function.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "support/threads.h"
#include "workflow/builtins/library.h"
#include "world.h"

BRIMOR_CONCURRENT_TESTS("Context.UnlockedReleasesTheFamilyMutexAndTakesItBack");

namespace workflow::builtins {
namespace {

using base::Map;
using base::Value;
using ::testing::HasSubstr;

// Whether another thread could take the mutex just now.
bool free_elsewhere(std::mutex& mutex) {
  bool taken = false;
  std::thread([&] {
    taken = mutex.try_lock();
    if (taken) mutex.unlock();
  }).join();
  return taken;
}

StepFunctionInfo entry(std::string key) {
  return {.key = std::move(key), .name = "f", .function = [](StepCall&) { return Value(); }};
}

TEST(FunctionTable, FindsEntriesByTheirExactKeyInTheOrderAdded) {
  FunctionTable table;
  table.add(entry("if"));
  table.add(entry("set_multiple"));
  ASSERT_NE(table.find("if"), nullptr);
  EXPECT_EQ(table.find("If"), nullptr);
  EXPECT_EQ(table.find("set"), nullptr);
  ASSERT_EQ(table.entries().size(), 2U);
  EXPECT_EQ(table.entries()[1].key, "set_multiple");
  EXPECT_THROW(table.add(entry("if")), base::Error);
}

TEST(FunctionTable, TheLibraryDescribesEachEntry) {
  FunctionTable table;
  add_library_steps(table);
  std::vector<std::string> keys;
  for (const StepFunctionInfo& each : table.entries()) {
    keys.push_back(each.key);
    EXPECT_FALSE(each.description.empty()) << each.key;
    EXPECT_TRUE(each.function) << each.key;
  }
  // Every entry is one of the library's, and none comes twice.
  EXPECT_THAT(keys, ::testing::IsSubsetOf(std::vector<std::string>{
                        "add",
                        "add_one",
                        "no_op",
                        "panic",
                        "connector",
                        "store_creds",
                        "set_result",
                        "api_call",
                        "create_file_from_string",
                        "download_file_from_gantrel",
                        "download_file_from_url",
                        "upload_to_gantrel",
                        "upload_to_url",
                        "gantrel_crud",
                        "find_data",
                        "insert_data",
                        "update_all",
                        "update_data",
                        "upsert_data",
                        "ingest_bulk_feed",
                        "database_connector",
                        "database_connector_test",
                        "database_query",
                        "explode_email",
                        "fetch_email",
                        "fetch_email_and_explode",
                        "map_json",
                        "xml_to_dictionary",
                        "run_remote_command",
                        "soap_connector",
                        "soap_call",
                        "send_email",
                        "send_irc_notification",
                        "approval",
                        "wait",
                    }));
  EXPECT_THAT(keys, ::testing::IsSupersetOf({"no_op",
                                             "add",
                                             "add_one",
                                             "panic",
                                             "set_result",
                                             "store_creds",
                                             "api_call",
                                             "gantrel_crud",
                                             "find_data",
                                             "insert_data",
                                             "update_all",
                                             "update_data",
                                             "upsert_data",
                                             "ingest_bulk_feed",
                                             "map_json",
                                             "xml_to_dictionary",
                                             "fetch_email",
                                             "explode_email",
                                             "fetch_email_and_explode",
                                             "send_email",
                                             "send_irc_notification",
                                             "run_remote_command",
                                             "create_file_from_string",
                                             "download_file_from_gantrel",
                                             "download_file_from_url",
                                             "upload_to_gantrel",
                                             "upload_to_url",
                                             "database_connector",
                                             "database_connector_test",
                                             "database_query",
                                             "soap_connector",
                                             "soap_call"}));
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a key twice";
  // Where a key differs from its function's name.
  const std::pair<std::string_view, std::string_view> renamed[] = {
      {"upload_to_gantrel", "create_attachment"},
      {"database_connector_test", "database_connector_with_args"},
      {"database_query", "make_query"}};
  for (const auto& [key, name] : renamed) {
    ASSERT_NE(table.find(key), nullptr) << key;
    EXPECT_EQ(table.find(key)->name, name);
  }
  const StepFunctionInfo* api_call = table.find("api_call");
  ASSERT_NE(api_call, nullptr);
  EXPECT_EQ(api_call->parameters.front().name, "url");
  EXPECT_FALSE(api_call->parameters.front().default_value);
}

class Context : public test::OneStep {};

TEST_F(Context, RequiredNamesWhatIsAbsentAndTakesNull) {
  builtins::StepContext context{
      .services = world.services, .family = *family, .run = *run, .step = *step};
  const StepCall call{.kwargs = Map{{"given", Value()}}, .context = context};
  EXPECT_TRUE(call.required("given").is_null());
  try {
    call.required("wanted");
    ADD_FAILURE();
  } catch (const base::Error& error) {
    EXPECT_EQ(error.kind(), "TypeError");
    EXPECT_THAT(error.what(), HasSubstr("'wanted'"));
  }
}

TEST_F(Context, UnlockedReleasesTheFamilyMutexAndTakesItBack) {
  builtins::StepContext context{
      .services = world.services, .family = *family, .run = *run, .step = *step};
  EXPECT_EQ(&context.family_mutex(), &family->mutex());
  EXPECT_TRUE(context.unlocked([&] { return free_elsewhere(family->mutex()); }));
  EXPECT_FALSE(free_elsewhere(family->mutex()));
  EXPECT_THROW(context.unlocked([]() -> int { throw base::value_error("no"); }), base::Error);
  EXPECT_FALSE(free_elsewhere(family->mutex()));
}

}  // namespace
}  // namespace workflow::builtins
