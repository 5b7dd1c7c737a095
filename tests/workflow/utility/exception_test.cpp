#include "workflow/utility/exception.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/deadline.h"
#include "base/json.h"
#include "workflow/errors/catalogue.h"

namespace workflow::utility {
namespace {

using base::Map;
using base::Value;

std::vector<std::string> keys_of(const Value& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map.as_map()) keys.push_back(entry.key);
  return keys;
}

QKWorkflowException step_failure(const Value& message) {
  return QKWorkflowException(failure_envelope(models::StepId{7}, models::RunId{3}, message));
}

TEST(FailureEnvelope, IsJsonWithTheStepTheRunAndTheMessage) {
  EXPECT_EQ(failure_envelope(models::StepId{7}, models::RunId{3}, "disk full"),
            R"({"step_id": 7, "workflow_id": 3, "message": "disk full"})");
  // Beyond ASCII, as escapes; beyond U+FFFF as a pair of them.
  EXPECT_EQ(failure_envelope(models::StepId{7}, models::RunId{3}, "d\u00e9j\u00e0 \U0001F600"),
            R"({"step_id": 7, "workflow_id": 3, "message": "d\u00e9j\u00e0 \ud83d\ude00"})");
  const Value parsed = base::parse_json(failure_envelope(models::StepId{7}, models::RunId{3},
                                                         Map{{"w\u00f6rt", "\u00fc \U0001F600"}}));
  EXPECT_EQ(parsed["message"], Value(Map{{"w\u00f6rt", "\u00fc \U0001F600"}}));
}

TEST(ErrorMessage, IsThePayloadsMessageElseTheText) {
  EXPECT_EQ(get_error_msg_from_exc(base::Error("InvalidInputData", Map{{"message", "x"}})), "x");
  EXPECT_EQ(get_error_msg_from_exc(base::Error("InvalidInputData", Map{{"other", 1}})), Value());
  EXPECT_EQ(get_error_msg_from_exc(base::Error("ValueError", "x")), "x");
  EXPECT_EQ(get_error_msg_from_exc(base::Error("ValueError", "")), "");
  EXPECT_EQ(get_error_msg_from_exc(std::runtime_error("plain")), "plain");
  const QKWorkflowException failure = step_failure("m");
  EXPECT_EQ(get_error_msg_from_exc(failure), failure.what());
}

TEST(StepResultFromError, ReadsTheEnvelopeInOrder) {
  const Value result = build_step_result_from_error(step_failure("m"));
  EXPECT_EQ(result,
            Value(Map{{"Error message", "m"}, {"failed_workflow_id", 3}, {"failed_step_id", 7}}));
  EXPECT_THAT(keys_of(result),
              testing::ElementsAre("Error message", "failed_workflow_id", "failed_step_id"));
}

TEST(StepResultFromError, KeepsAFailureThatIsNoEnvelope) {
  const struct {
    std::string text;
    Value message;
  } cases[] = {
      {"not JSON at all", "not JSON at all"},
      {"[1, 2]", "[1, 2]"},
      {R"({"step_id": 7})", R"({"step_id": 7})"},
  };
  for (const auto& each : cases) {
    const Value result = build_step_result_from_error(QKWorkflowException(each.text));
    EXPECT_EQ(result["Error message"], each.message) << each.text;
    EXPECT_EQ(result["failed_workflow_id"], Value()) << each.text;
    EXPECT_EQ(result.as_map().size(), 3U) << each.text;
  }
}

TEST(FailedRunResult, TellsTheFailure) {
  const FailureInfo trace{"the stack of the failure"};
  const struct {
    std::string name;
    std::function<void()> raise;
    const FailureInfo* info;
    Value result;
  } cases[] = {
      {"an error of another kind shows its representation",
       [] { throw base::Error("KeyError", "a"); }, nullptr,
       Map{{"Error message", "KeyError('a')"}}},
      {"the envelope's message", [] { throw step_failure("m"); }, nullptr,
       Map{{"Error message", "m"}}},
      {"a passed time limit, in any case",
       [] { throw step_failure("Raised SOFTTimeLimitExceeded()"); }, nullptr,
       Map{{"Error message", errors::qk_wf_9}}},
      {"the soft time limit itself", [] { throw base::SoftTimeLimitExceeded(); }, nullptr,
       Map{{"Error message", errors::qk_wf_9}}},
      {"a message that is no text",
       [] {
         throw step_failure(Map{{"code", 5}});
       },
       nullptr, Map{{"Error message", Map{{"code", 5}}}}},
      {"an envelope without a message keeps its text",
       [] { throw QKWorkflowException(R"({"step_id": 7})"); }, nullptr,
       Map{{"Error message", R"({"step_id": 7})"}}},
      {"a text that is no envelope", [] { throw QKWorkflowException("plain"); }, nullptr,
       Map{{"Error message", "QKWorkflowException('plain')"}}},
      {"a payload's message hides the trace by default",
       [] {
         throw base::Error("InvalidInputData", Map{{"message", "m"}});
       },
       &trace, Map{{"Error message", "m"}}},
      {"a payload that asks for the trace",
       [] {
         throw base::Error("InvalidInputData", Map{{"message", "m"}, {"hide_trace", false}});
       },
       &trace, Map{{"Error message", "m"}, {"Trace", "the stack of the failure"}}},
      {"a payload that asks for a trace that is not there",
       [] {
         throw base::Error("InvalidInputData", Map{{"message", "m"}, {"hide_trace", false}});
       },
       nullptr, Map{{"Error message", "InvalidInputData({'message': 'm', 'hide_trace': False})"}}},
      {"a payload without a message shows the representation",
       [] {
         throw base::Error("InvalidInputData", Map{{"code", 1}});
       },
       nullptr, Map{{"Error message", "InvalidInputData({'code': 1})"}}},
      {"an error from outside the service", [] { throw std::out_of_range("index 4"); }, nullptr,
       Map{{"Error message", "Exception('index 4')"}}},
  };
  for (const auto& each : cases) {
    try {
      each.raise();
      FAIL() << each.name;
    } catch (const std::exception& error) {
      EXPECT_EQ(format_pb_failed_error_exception(error, each.info), each.result) << each.name;
    }
  }
}

TEST(StripMessage, KeepsTheCoreOfARepresentation) {
  const std::pair<Value, Value> cases[] = {
      {"E('x')", "x"},
      {"f(a)(b)", "a)(b"},
      {"!#no parentheses,", "no parentheses"},
      {"OSError('disk full')\n", "disk full'\n"},
      {"E('x)\n", "x\n"},
      {"", ""},
      {"()", ""},
      {42, 42},
  };
  for (const auto& [message, stripped] : cases) EXPECT_EQ(strip_msg(message), stripped) << message;
}

}  // namespace
}  // namespace workflow::utility
