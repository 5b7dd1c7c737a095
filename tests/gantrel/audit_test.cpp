#include "gantrel/audit.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace gantrel {
namespace {

using base::Map;
using base::Value;

TEST(AuditInfo, StartsEmptyAndKeepsWhatIsWritten) {
  AuditInfo info;
  EXPECT_TRUE(info.playbook_iri().is_null());
  EXPECT_TRUE(info.playbook_name().is_null());
  info.set_playbook_name("Triage");
  EXPECT_EQ(info.playbook_name(), Value("Triage"));
  EXPECT_TRUE(info.playbook_iri().is_null());
  info.set_playbook_iri(7);
  EXPECT_EQ(info.playbook_iri(), Value(7)) << "stored unchecked";
}

TEST(AuditInfo, AnErasedFieldIsGoneUntilWrittenAgain) {
  AuditInfo info;
  info.set_playbook_iri("/api/3/workflows/w-1");
  info.erase_playbook_iri();
  const auto kind_of = [](auto call) {
    try {
      call();
    } catch (const base::Error& error) {
      return error.kind();
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(kind_of([&] { info.playbook_iri(); }), "AttributeError");
  EXPECT_EQ(kind_of([&] { info.erase_playbook_iri(); }), "AttributeError");
  EXPECT_TRUE(info.playbook_name().is_null()) << "the other field stays";

  Map record{{"user_id", "u-1"}};
  info.fill(record);
  EXPECT_EQ(Value(record), Value(Map{{"user_id", "u-1"}, {"wf_name", nullptr}}));

  info.set_playbook_iri("/api/3/workflows/w-2");
  EXPECT_EQ(info.playbook_iri(), Value("/api/3/workflows/w-2"));
  info.fill(record);
  EXPECT_EQ(record.find("wf_iri") != nullptr ? *record.find("wf_iri") : Value(),
            Value("/api/3/workflows/w-2"));
}

}  // namespace
}  // namespace gantrel
