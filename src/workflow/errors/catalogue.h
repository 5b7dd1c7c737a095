#pragma once

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"

// The coded texts of the errors and warnings that runs raise, log and store. Each text starts with
// its code, "QK-WF-<number>: ", and may hold the positional placeholders {0} and {1}. The texts are
// part of what users and other services see and compare: change none of them.
namespace workflow::errors {

inline constexpr std::string_view qk_wf_1 =
    "QK-WF-1: The playbook referenced is non-existent or Inactive playbook ({0}). Link to an "
    "existing or active playbook";
inline constexpr std::string_view qk_wf_2 =
    "QK-WF-2: Either the playbook is invalid or the playbook's start step is not linked to any "
    "other step.";
inline constexpr std::string_view qk_wf_3 =
    "QK-WF-3: Invalid format of value for for_each loop '{0}'. The error is '{1}'.";
inline constexpr std::string_view qk_wf_4 =
    "QK-WF-4: The step name '{0}' was not found. Used in the Jinja template: '{1}'.";
inline constexpr std::string_view qk_wf_5 =
    "QK-WF-5: Inappropriate use of Jinja key: '{1}' in Jinja template '{0}'.";
inline constexpr std::string_view qk_wf_6 =
    "QK-WF-6: Invalid Jinja syntax: '{0}' gives the error '{1}'.";
inline constexpr std::string_view qk_wf_7 =
    "QK-WF-7: Invalid Jinja template: '{0}' template :: '{1}'.";
inline constexpr std::string_view qk_wf_8 = "QK-WF-8: The Jinja '{0}' threw an error: '{1}'.";
inline constexpr std::string_view qk_wf_9 =
    "QK-WF-9: The time limit set for playbook execution in config.ini file "
    "(VOSKELD_TASK_SOFT_TIME_LIMIT) has been exceeded.";
inline constexpr std::string_view qk_wf_10 =
    "QK-WF-10: Either the Step IRI or the Condition is not set in one of the given conditions";
inline constexpr std::string_view qk_wf_11 =
    "QK-WF-11: Child playbook is inactive. Activate the referenced playbook {0}.";
inline constexpr std::string_view qk_wf_12 =
    "QK-WF-12: Invalid inputs provided for remote playbook step :: tenant id missing";
inline constexpr std::string_view qk_wf_13 =
    "QK-WF-13: Invalid Playbook. Playbook should always be Directed Acyclic Graph";
inline constexpr std::string_view qk_wf_14 =
    "QK-WF-14: Could not resolve URL/IRI: {0}. \n"
    " Resolution: Check the jinja expression that you have used, specifically check that the IRI "
    "or URL that you have specified or evaluated by jinja expression is correct and reachable "
    "before you use the same. An example of this would be that you have specified an incorrect URL "
    "or IRI for a picklist.";
inline constexpr std::string_view qk_wf_15 = "QK-WF-15: {0}  `{1}` does not exists.";
inline constexpr std::string_view qk_wf_16 =
    "QK-WF-16: Data provided to map is malformed or not JSON. Expected valid JSON str or dict";
inline constexpr std::string_view qk_wf_17 = "QK-WF-17: Argument {0} cannot be empty or None.";
inline constexpr std::string_view qk_wf_18 =
    "QK-WF-18: Fields:{0} did not matched resource object.";
inline constexpr std::string_view qk_wf_19 =
    "QK-WF-19: Fields:{0} did not matched model metadata schema for module {1}";
inline constexpr std::string_view qk_wf_20 =
    "QK-WF-20: Querying with fields resulted in multiple records, hence cannot be updated.";
inline constexpr std::string_view qk_wf_21 =
    "QK-WF-21: No model metadata available for module: {0}";
inline constexpr std::string_view qk_wf_22 = "QK-WF-22: Fetched email is not a string or bytes";
inline constexpr std::string_view qk_wf_23 =
    "QK-WF-23: Unable to resolve the file data from file path or url.";
inline constexpr std::string_view qk_wf_24 =
    "QK-WF-24: Cannot traverse the file provided. Please check the file or directory existence";
inline constexpr std::string_view qk_wf_25 =
    "QK-WF-25: Input data provided to store the credentials in vault is invalid :: Credentials "
    "must be key value pairs";
inline constexpr std::string_view qk_wf_26 =
    "QK-WF-26: No soap client found in environment resource. Client not configured";
inline constexpr std::string_view qk_wf_27 =
    "QK-WF-27: Command tried to run remotely failed with exit code: {0}";
inline constexpr std::string_view qk_wf_28 =
    "QK-WF-28: Invalid python version provided for running the script remotely";
inline constexpr std::string_view qk_wf_29 =
    "QK-WF-29: Error occurred while cleaning up the workflow logs ERROR :: {0}";
inline constexpr std::string_view qk_wf_30 =
    "QK-WF-30: Error occurred while extracting the record's iri(s) from Request data ERROR :: {0}";
inline constexpr std::string_view qk_wf_31 =
    "QK-WF-31: Error occurred while configuring proxy settings\n"
    " ERROR :: {0}";
inline constexpr std::string_view qk_wf_32 =
    "QK-WF-32: Error occurred while establishing RabbitMQ connection\n"
    "  ERROR :: {0}";
inline constexpr std::string_view qk_wf_33 =
    "QK-WF-33: Remote workflow execute request received for local tenant.";
inline constexpr std::string_view qk_wf_34 =
    "QK-WF-34: Retry or Delay variables in do until loop can not be negative values.";
inline constexpr std::string_view qk_wf_35 =
    "QK-WF-35: Record IRI is empty. Please check the input given for record iri or module field.";
inline constexpr std::string_view qk_wf_36 =
    "QK-WF-36: Invalid value of {0} received. Expected Integer.";
inline constexpr std::string_view qk_wf_37 =
    "QK-WF-37: Exiting as the previous run of this scheduled workflow with id '{0}' is in '{1}' "
    "state and the schedule has been marked to exit if the previous run is not yet complete.";
inline constexpr std::string_view qk_wf_39 =
    "QK-WF-39: There is no failed step for the playbook re-triggered";
inline constexpr std::string_view qk_wf_40 =
    "QK-WF-40: Terminated because a child or sibling workflow failed";
inline constexpr std::string_view qk_wf_41 =
    "QK-WF-41: Cannot resolve this manual input as there are no subsequent steps connected. Please "
    "ask the playbook owner to review/modify the same.";
inline constexpr std::string_view qk_wf_42 = "QK-WF-42: Wrong input supplied to for loop";
inline constexpr std::string_view qk_wf_43 = "QK-WF-43: This task has been terminated.";
inline constexpr std::string_view qk_wf_44 =
    "QK-WF-44: Awaiting for one or more loop iterations to finish";
inline constexpr std::string_view qk_wf_45 =
    "QK-WF-45: Substring(s) {0} in the template '{1}' are not allowed. Rename the variables used "
    "in the template to exclude these substrings.";
inline constexpr std::string_view qk_wf_46 =
    "QK-WF-46: Task has been marked Complete but the task decision does not match any of the "
    "subsequent steps.";
inline constexpr std::string_view qk_wf_47 = "QK-WF-47: Workflow '{0}' resumed.";
inline constexpr std::string_view qk_wf_48 =
    "QK-WF-48: The workflow '{0}' has already been resumed";
inline constexpr std::string_view qk_wf_49 =
    "QK-WF-49: Error occurred while loading recommendation settings\n"
    " ERROR :: {0}";
inline constexpr std::string_view qk_wf_50 =
    "QK-WF-50: The referenced playbook failed during execution. Please navigate to the failed step "
    "to view the error message";
inline constexpr std::string_view qk_wf_51 =
    "QK-WF-51: Cannot create a Manual Input with ownership - 'analyst working on record', as no "
    "owner assigned to the current record '{0}'";
inline constexpr std::string_view qk_wf_52 =
    "QK-WF-52: Possible infinite recursion detected. Aborting after a depth of {0} runs "
    "referencing the same playbook.";
inline constexpr std::string_view qk_wf_53 =
    "QK-WF-53: No matching workflow found for selected alias and tenant id.";
inline constexpr std::string_view qk_wf_54 =
    "QK-WF-54: Workflow terminated on exceeding the permissible time.";
inline constexpr std::string_view qk_wf_55 =
    "QK-WF-55: Invalid inputs provided for expression creation :: {0} missing";
inline constexpr std::string_view qk_wf_56 =
    "QK-WF-56: An action with the same name in different connectors cannot be exposed as "
    "functions.";

struct Entry {
  int number;
  std::string_view text;
};

// Every entry, by ascending number. 38 was never given out.
inline constexpr std::array kCatalogue = {
    Entry{1, qk_wf_1},   Entry{2, qk_wf_2},   Entry{3, qk_wf_3},   Entry{4, qk_wf_4},
    Entry{5, qk_wf_5},   Entry{6, qk_wf_6},   Entry{7, qk_wf_7},   Entry{8, qk_wf_8},
    Entry{9, qk_wf_9},   Entry{10, qk_wf_10}, Entry{11, qk_wf_11}, Entry{12, qk_wf_12},
    Entry{13, qk_wf_13}, Entry{14, qk_wf_14}, Entry{15, qk_wf_15}, Entry{16, qk_wf_16},
    Entry{17, qk_wf_17}, Entry{18, qk_wf_18}, Entry{19, qk_wf_19}, Entry{20, qk_wf_20},
    Entry{21, qk_wf_21}, Entry{22, qk_wf_22}, Entry{23, qk_wf_23}, Entry{24, qk_wf_24},
    Entry{25, qk_wf_25}, Entry{26, qk_wf_26}, Entry{27, qk_wf_27}, Entry{28, qk_wf_28},
    Entry{29, qk_wf_29}, Entry{30, qk_wf_30}, Entry{31, qk_wf_31}, Entry{32, qk_wf_32},
    Entry{33, qk_wf_33}, Entry{34, qk_wf_34}, Entry{35, qk_wf_35}, Entry{36, qk_wf_36},
    Entry{37, qk_wf_37}, Entry{39, qk_wf_39}, Entry{40, qk_wf_40}, Entry{41, qk_wf_41},
    Entry{42, qk_wf_42}, Entry{43, qk_wf_43}, Entry{44, qk_wf_44}, Entry{45, qk_wf_45},
    Entry{46, qk_wf_46}, Entry{47, qk_wf_47}, Entry{48, qk_wf_48}, Entry{49, qk_wf_49},
    Entry{50, qk_wf_50}, Entry{51, qk_wf_51}, Entry{52, qk_wf_52}, Entry{53, qk_wf_53},
    Entry{54, qk_wf_54}, Entry{55, qk_wf_55}, Entry{56, qk_wf_56},
};

// The entry with this number, if there is one.
std::optional<std::string_view> entry(int number);

// `text` with each {N} replaced by the text form of the N-th argument, wherever it stands: qk_wf_5
// takes the template first although {1} comes first in its text. A placeholder without its argument
// throws IndexError.
std::string fill(std::string_view text, std::initializer_list<base::Value> arguments);

// Whether a stored run or step result is the one that terminated runs and steps carry. Only the
// whole text counts, not a result that merely contains it.
bool is_terminated_result(const base::Value& result);

}  // namespace workflow::errors
