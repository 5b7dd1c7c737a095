#pragma once

#include <exception>
#include <string>

#include "base/error.h"
#include "base/value.h"
#include "workflow/models/ids.h"

namespace workflow::utility {

// The failure of a step, as it leaves a run. Its text is, by convention, the failure envelope of
// the step: {"step_id": ..., "workflow_id": ..., "message": ...}. An envelope from a child run
// passes through its parents unchanged; readers must still expect a text that is no envelope.
class QKWorkflowException : public base::Error {
 public:
  explicit QKWorkflowException(const std::string& text)
      : base::Error("QKWorkflowException", text) {}
};

// The envelope of a step's failure, as JSON text in ASCII: other characters as \u escapes.
std::string failure_envelope(models::StepId step, models::RunId run, const base::Value& message);

// What the task queue knows of a failure besides the error.
struct FailureInfo {
  std::string trace;
};

// The message of an error: its payload's "message" (null when the payload has none), else its
// text. A QKWorkflowException therefore gives its whole envelope.
base::Value get_error_msg_from_exc(const std::exception& error);

// The result of a step whose child run failed: {"Error message", "failed_workflow_id",
// "failed_step_id"}, read from the error's envelope. A text that is no envelope becomes the
// message, with null ids; so does an envelope without a message.
base::Value build_step_result_from_error(const std::exception& error);

// The result of a failed run or branch: {"Error message": ...}, with "Trace" when the error's
// payload asks for it with "hide_trace": false and `info` has one. The message is the error's
// representation, the message of its envelope, or its payload's "message"; a message that passed
// the soft time limit becomes the catalogue's text for that. Never throws.
base::Value format_pb_failed_error_exception(const std::exception& error,
                                             const FailureInfo* info = nullptr);

// The core of an error's representation: what stands inside its first parentheses, trimmed of
// quotes and punctuation. Kind('disk full') gives disk full. A value that is no text comes back as
// it is.
base::Value strip_msg(const base::Value& message);

}  // namespace workflow::utility
