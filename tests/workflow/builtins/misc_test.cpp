#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/text.h"
#include "io/postgres.h"
#include "support/servers.h"
#include "workflow/builtins/library.h"
#include "workflow/builtins/password_store.h"
#include "workflow/models/constants.h"
#include "world.h"

namespace workflow::builtins {
namespace {

using base::List;
using base::Map;
using base::Value;
using ::testing::HasSubstr;
using ::testing::Not;

class Misc : public test::OneStep {
 protected:
  Misc() { add_library_steps(table); }
};

TEST_F(Misc, StepsGiveTheirResults) {
  const struct {
    std::string_view key;
    Map kwargs;
    Value result;
  } cases[] = {
      {"no_op", {{"anything", 1}}, Value()},
      {"add", {{"a", 1}, {"b", 2}}, 3},
      {"add", {{"a", 1.5}, {"b", 1}}, 2.5},
      {"add", {{"a", "ab"}, {"b", "cd"}}, "abcd"},
      {"add", {{"a", List{1}}, {"b", List{2, 3}}}, List{1, 2, 3}},
      {"add_one", {{"a", 41}}, 42},
      {"add_one", {{"a", 0.5}}, 1.5},
      {"set_result", {{"result", Map{{"x", List{1}}}}, {"other", 2}}, Map{{"x", List{1}}}},
      {"set_result", {{"result", Value()}}, Value()},
      {"set_result", {{"x", 1}, {"y", "two"}}, Map{{"x", 1}, {"y", "two"}}},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(result(each.key, each.kwargs), each.result) << each.key << " " << Value(each.kwargs);
  }
}

TEST_F(Misc, AMissingOrWrongArgumentIsNamed) {
  const struct {
    std::string_view key;
    Map kwargs;
    std::string_view named;
  } cases[] = {
      {"add", {{"a", 1}}, "'b'"},
      {"add", {{"b", 1}}, "'a'"},
      {"add", {{"a", 1}, {"b", "x"}}, "'b'"},
      {"add", {{"a", Map{}}, {"b", 1}}, "'a'"},
      {"add", {{"a", true}, {"b", 1}}, "'a'"},
      {"add_one", {}, "'a'"},
      {"add_one", {{"a", "41"}}, "'a'"},
      {"panic", {{"reason", 3}}, "'reason'"},
  };
  for (const auto& each : cases) {
    const base::Error error = failure(each.key, each.kwargs);
    EXPECT_EQ(error.kind(), "TypeError") << each.key << " " << Value(each.kwargs);
    EXPECT_THAT(error.what(), HasSubstr(each.named)) << each.key << " " << Value(each.kwargs);
  }
}

TEST_F(Misc, AddRefusesAnIntegerOverflow) {
  EXPECT_EQ(failure("add", {{"a", INT64_MAX}, {"b", 1}}).kind(), "OverflowError");
}

TEST_F(Misc, PanicAlwaysFails) {
  EXPECT_EQ(failure("panic", {}).kind(), "Panic");
  EXPECT_STREQ(failure("panic", {{"reason", "on purpose"}}).what(), "on purpose");
}

TEST_F(Misc, SetResultLeavesTheEngineKeysOut) {
  // The engine's keys (env among them) are in every call; the result holds none of them.
  EXPECT_EQ(result("set_result", {{"child_step_id", 5}, {"__bulk", false}, {"kept", 1}}),
            Value(Map{{"kept", 1}}));
}

TEST_F(Misc, StoreCredsSealsThePasswordsAndGivesOnlyTheirNames) {
  // The engine keeps no input of this step.
  EXPECT_TRUE(base::is_one_of("store_creds", models::IGNORE_EVAL_INPUT_LIST));

  const Value stored = result(
      "store_creds", {{"credentials", Map{{"mail", "s3cret-one"}, {"ticketing", "s3cret-two"}}}});
  EXPECT_EQ(stored, Value(Map{{"stored", List{"mail", "ticketing"}}}));

  const PasswordStore store(world.settings, db);
  EXPECT_EQ(store.get("mail"), "s3cret-one");
  EXPECT_EQ(store.get("ticketing"), "s3cret-two");
  EXPECT_EQ(store.names(), (std::vector<std::string>{"mail", "ticketing"}));
  const std::string table =
      db.execute("SELECT json_agg(p)::text FROM password_store p").scalar().text();
  EXPECT_THAT(table, Not(HasSubstr("s3cret")));

  // A name that is stored again holds its new password.
  result("store_creds", {{"credentials", Map{{"mail", "s3cret-three"}}}});
  EXPECT_EQ(store.get("mail"), "s3cret-three");
}

TEST_F(Misc, StoreCredsRefusesWhatIsNoMapOfTexts) {
  const auto count = [&] {
    return db.execute("SELECT count(*) FROM password_store").scalar().integer();
  };
  const std::int64_t before = count();
  for (const Value& given :
       {Value(), Value("mail=s3cret"), Value(List{"s3cret"}), Value(Map{}), Value(Map{{"mail", 5}}),
        Value(Map{{"", "s3cret"}}), Value(Map{{"ok", "s3cret"}, {"mail", Map{{"p", "s3cret"}}}}),
        Value(Map{{"EMAIL_HOST_PASSWORD", "s3cret"}})}) {
    const base::Error error = failure("store_creds", {{"credentials", given}});
    EXPECT_THAT(error.message(), HasSubstr("QK-WF-25")) << given;
    EXPECT_THAT(error.repr(), Not(HasSubstr("s3cret"))) << given;
  }
  // Nothing of a refused map is stored, not even its good entries.
  EXPECT_EQ(count(), before);
}

TEST(PasswordStore, OpensAValueOnlyUnderItsOwnNameAndKey) {
  io::Connection db(::test::slot().database_url);
  base::Settings settings = ::test::settings();
  PasswordStore store(settings, db);
  store.put("first", "one");
  store.put("second", "two");
  EXPECT_EQ(store.get("first"), "one");
  EXPECT_EQ(store.get("absent"), std::nullopt);

  // A sealed value copied to another name does not open there.
  db.execute(
      "UPDATE password_store SET sealed_value = "
      "(SELECT sealed_value FROM password_store WHERE name = 'first') WHERE name = 'second'");
  EXPECT_EQ(store.get("second"), std::nullopt);

  settings.secret_key = "another-secret-key";
  EXPECT_EQ(PasswordStore(settings, db).get("first"), std::nullopt);

  EXPECT_TRUE(store.remove("first"));
  EXPECT_FALSE(store.remove("first"));
  EXPECT_EQ(store.get("first"), std::nullopt);
  EXPECT_THROW(store.put("", "x"), base::Error);
}

}  // namespace
}  // namespace workflow::builtins
