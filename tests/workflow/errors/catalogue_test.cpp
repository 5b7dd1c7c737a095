#include "workflow/errors/catalogue.h"

#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"

namespace workflow::errors {
namespace {

// Users and other services read and compare these texts: each is pinned here character by
// character.
TEST(Catalogue, HoldsEveryTextExactly) {
  const std::pair<int, std::string_view> expected[] = {
      {1,
       "QK-WF-1: The playbook referenced is non-existent or Inactive playbook ({0}). Link to an "
       "existing or active playbook"},
      {2,
       "QK-WF-2: Either the playbook is invalid or the playbook's start step is not linked to any "
       "other step."},
      {3, "QK-WF-3: Invalid format of value for for_each loop '{0}'. The error is '{1}'."},
      {4, "QK-WF-4: The step name '{0}' was not found. Used in the Jinja template: '{1}'."},
      {5, "QK-WF-5: Inappropriate use of Jinja key: '{1}' in Jinja template '{0}'."},
      {6, "QK-WF-6: Invalid Jinja syntax: '{0}' gives the error '{1}'."},
      {7, "QK-WF-7: Invalid Jinja template: '{0}' template :: '{1}'."},
      {8, "QK-WF-8: The Jinja '{0}' threw an error: '{1}'."},
      {9,
       "QK-WF-9: The time limit set for playbook execution in config.ini file "
       "(VOSKELD_TASK_SOFT_TIME_LIMIT) has been exceeded."},
      {10,
       "QK-WF-10: Either the Step IRI or the Condition is not set in one of the given conditions"},
      {11, "QK-WF-11: Child playbook is inactive. Activate the referenced playbook {0}."},
      {12, "QK-WF-12: Invalid inputs provided for remote playbook step :: tenant id missing"},
      {13, "QK-WF-13: Invalid Playbook. Playbook should always be Directed Acyclic Graph"},
      {14,
       "QK-WF-14: Could not resolve URL/IRI: {0}. \n Resolution: Check the jinja expression that "
       "you have used, specifically check that the IRI or URL that you have specified or evaluated "
       "by jinja expression is correct and reachable before you use the same. An example of this "
       "would be that you have specified an incorrect URL or IRI for a picklist."},
      {15, "QK-WF-15: {0}  `{1}` does not exists."},
      {16,
       "QK-WF-16: Data provided to map is malformed or not JSON. Expected valid JSON str or dict"},
      {17, "QK-WF-17: Argument {0} cannot be empty or None."},
      {18, "QK-WF-18: Fields:{0} did not matched resource object."},
      {19, "QK-WF-19: Fields:{0} did not matched model metadata schema for module {1}"},
      {20, "QK-WF-20: Querying with fields resulted in multiple records, hence cannot be updated."},
      {21, "QK-WF-21: No model metadata available for module: {0}"},
      {22, "QK-WF-22: Fetched email is not a string or bytes"},
      {23, "QK-WF-23: Unable to resolve the file data from file path or url."},
      {24,
       "QK-WF-24: Cannot traverse the file provided. Please check the file or directory existence"},
      {25,
       "QK-WF-25: Input data provided to store the credentials in vault is invalid :: Credentials "
       "must be key value pairs"},
      {26, "QK-WF-26: No soap client found in environment resource. Client not configured"},
      {27, "QK-WF-27: Command tried to run remotely failed with exit code: {0}"},
      {28, "QK-WF-28: Invalid python version provided for running the script remotely"},
      {29, "QK-WF-29: Error occurred while cleaning up the workflow logs ERROR :: {0}"},
      {30,
       "QK-WF-30: Error occurred while extracting the record's iri(s) from Request data ERROR :: "
       "{0}"},
      {31, "QK-WF-31: Error occurred while configuring proxy settings\n ERROR :: {0}"},
      {32, "QK-WF-32: Error occurred while establishing RabbitMQ connection\n  ERROR :: {0}"},
      {33, "QK-WF-33: Remote workflow execute request received for local tenant."},
      {34, "QK-WF-34: Retry or Delay variables in do until loop can not be negative values."},
      {35,
       "QK-WF-35: Record IRI is empty. Please check the input given for record iri or module "
       "field."},
      {36, "QK-WF-36: Invalid value of {0} received. Expected Integer."},
      {37,
       "QK-WF-37: Exiting as the previous run of this scheduled workflow with id '{0}' is in '{1}' "
       "state and the schedule has been marked to exit if the previous run is not yet complete."},
      {39, "QK-WF-39: There is no failed step for the playbook re-triggered"},
      {40, "QK-WF-40: Terminated because a child or sibling workflow failed"},
      {41,
       "QK-WF-41: Cannot resolve this manual input as there are no subsequent steps connected. "
       "Please ask the playbook owner to review/modify the same."},
      {42, "QK-WF-42: Wrong input supplied to for loop"},
      {43, "QK-WF-43: This task has been terminated."},
      {44, "QK-WF-44: Awaiting for one or more loop iterations to finish"},
      {45,
       "QK-WF-45: Substring(s) {0} in the template '{1}' are not allowed. Rename the variables "
       "used in the template to exclude these substrings."},
      {46,
       "QK-WF-46: Task has been marked Complete but the task decision does not match any of the "
       "subsequent steps."},
      {47, "QK-WF-47: Workflow '{0}' resumed."},
      {48, "QK-WF-48: The workflow '{0}' has already been resumed"},
      {49, "QK-WF-49: Error occurred while loading recommendation settings\n ERROR :: {0}"},
      {50,
       "QK-WF-50: The referenced playbook failed during execution. Please navigate to the failed "
       "step to view the error message"},
      {51,
       "QK-WF-51: Cannot create a Manual Input with ownership - 'analyst working on record', as no "
       "owner assigned to the current record '{0}'"},
      {52,
       "QK-WF-52: Possible infinite recursion detected. Aborting after a depth of {0} runs "
       "referencing the same playbook."},
      {53, "QK-WF-53: No matching workflow found for selected alias and tenant id."},
      {54, "QK-WF-54: Workflow terminated on exceeding the permissible time."},
      {55, "QK-WF-55: Invalid inputs provided for expression creation :: {0} missing"},
      {56,
       "QK-WF-56: An action with the same name in different connectors cannot be exposed as "
       "functions."},
  };
  ASSERT_EQ(std::size(expected), kCatalogue.size());
  for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
    EXPECT_EQ(kCatalogue[i].number, expected[i].first);
    EXPECT_EQ(kCatalogue[i].text, expected[i].second) << "qk_wf_" << expected[i].first;
  }
}

TEST(Catalogue, NumbersRunFromOneToFiftySixWithoutThirtyEight) {
  std::set<int> numbers;
  for (const Entry& each : kCatalogue) {
    numbers.insert(each.number);
    EXPECT_TRUE(each.text.starts_with("QK-WF-" + std::to_string(each.number) + ": ")) << each.text;
  }
  EXPECT_EQ(numbers.size(), 55U);
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), 56);
  EXPECT_FALSE(numbers.contains(38));
  EXPECT_EQ(entry(38), std::nullopt);
  EXPECT_EQ(entry(43), qk_wf_43);
}

TEST(Fill, PutsEachArgumentWhereItsNumberStands) {
  const struct {
    std::string_view text;
    std::initializer_list<base::Value> arguments;
    std::string filled;
  } cases[] = {
      {qk_wf_5,
       {"{{ vars.x }}", "x"},
       "QK-WF-5: Inappropriate use of Jinja key: 'x' in Jinja template '{{ vars.x }}'."},
      {qk_wf_37,
       {12, "active"},
       "QK-WF-37: Exiting as the previous run of this scheduled workflow with id '12' is in "
       "'active' state and the schedule has been marked to exit if the previous run is not yet "
       "complete."},
      {qk_wf_15, {"Module", "alerts"}, "QK-WF-15: Module  `alerts` does not exists."},
      {qk_wf_31,
       {"refused"},
       "QK-WF-31: Error occurred while configuring proxy settings\n ERROR :: refused"},
      {qk_wf_36,
       {base::Value(base::List{1, "a"})},
       "QK-WF-36: Invalid value of [1, 'a'] received. Expected Integer."},
      {qk_wf_43, {}, "QK-WF-43: This task has been terminated."},
      {qk_wf_43, {"unused"}, "QK-WF-43: This task has been terminated."},
  };
  for (const auto& each : cases) EXPECT_EQ(fill(each.text, each.arguments), each.filled);
}

TEST(Fill, RefusesAPlaceholderWithoutItsArgument) {
  try {
    fill(qk_wf_3, {"items"});
    FAIL() << "no error";
  } catch (const base::Error& error) {
    EXPECT_EQ(error.kind(), "IndexError");
  }
}

TEST(TerminatedResult, IsTheWholeTextOnly) {
  EXPECT_TRUE(is_terminated_result(std::string(qk_wf_43)));
  EXPECT_FALSE(is_terminated_result("Step failed: " + std::string(qk_wf_43)));
  EXPECT_FALSE(is_terminated_result(base::Map{{"Error message", qk_wf_43}}));
  EXPECT_FALSE(is_terminated_result(base::Value()));
}

}  // namespace
}  // namespace workflow::errors
