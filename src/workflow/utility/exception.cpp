#include "workflow/utility/exception.h"

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "workflow/errors/catalogue.h"

namespace workflow::utility {
namespace {

constexpr base::Logger kLog("workflow.utility");

// The characters that strip_msg() trims from both ends.
constexpr std::string_view kStripped = "\\!@#$%^&*()/\"',";

std::string repr(const std::exception& error) {
  if (const auto* ours = dynamic_cast<const base::Error*>(&error)) return ours->repr();
  return "Exception(" + base::Value(error.what()).repr() + ")";
}

const base::Value& payload(const std::exception& error) {
  static const base::Value kNone;
  const auto* ours = dynamic_cast<const base::Error*>(&error);
  return ours != nullptr ? ours->payload() : kNone;
}

// The parsed envelope of a step's failure, if the text is one.
std::optional<base::Value> envelope(std::string_view text) {
  std::optional<base::Value> parsed = base::try_parse_json(text);
  if (!parsed || !parsed->is_map()) return std::nullopt;
  return parsed;
}

// An envelope's message, or the whole text where it holds none, so that the failure is not lost.
base::Value envelope_message(const base::Value& parsed, std::string_view text) {
  const base::Value& message = parsed["message"];
  return message.is_null() ? base::Value(text) : message;
}

// JSON text with every character beyond ASCII as a \u escape (a pair of them beyond U+FFFF), so
// that the text reads the same whatever its reader's encoding. Such characters stand only inside
// strings, where the escapes mean the same.
std::string ascii_json(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t at = 0; at < json.size();) {
    if (static_cast<unsigned char>(json[at]) < 0x80) {
      out += json[at++];
      continue;
    }
    const char32_t code = base::next_code_point(json, at);
    if (code > 0xFFFF) {
      const char32_t offset = code - 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", static_cast<unsigned>(0xD800 + (offset >> 10)),
                         static_cast<unsigned>(0xDC00 + (offset & 0x3FF)));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(code));
    }
  }
  return out;
}

bool passed_time_limit(const base::Value& message) {
  return message.is_text() &&
         base::contains(base::to_lower(message.as_text()), "softtimelimitexceeded");
}

}  // namespace

std::string failure_envelope(models::StepId step, models::RunId run, const base::Value& message) {
  return ascii_json(base::to_json(
      base::Map{{"step_id", step}, {"workflow_id", run}, {"message", message}}, {.spaced = true}));
}

base::Value get_error_msg_from_exc(const std::exception& error) {
  const base::Value& details = payload(error);
  if (details.is_map()) return details["message"];
  return error.what();
}

base::Value build_step_result_from_error(const std::exception& error) {
  const std::string_view text = error.what();
  if (const std::optional<base::Value> parsed = envelope(text)) {
    return base::Map{{"Error message", envelope_message(*parsed, text)},
                     {"failed_workflow_id", (*parsed)["workflow_id"]},
                     {"failed_step_id", (*parsed)["step_id"]}};
  }
  return base::Map{{"Error message", text}, {"failed_workflow_id", {}}, {"failed_step_id", {}}};
}

base::Value format_pb_failed_error_exception(const std::exception& error, const FailureInfo* info) {
  base::Value result = base::Map{};
  try {
    base::Value message = repr(error);
    if (dynamic_cast<const QKWorkflowException*>(&error) != nullptr) {
      if (const std::optional<base::Value> parsed = envelope(error.what())) {
        message = envelope_message(*parsed, error.what());
      } else {
        kLog.error("Failed to extract step details from error");
      }
    }
    if (passed_time_limit(message)) message = errors::qk_wf_9;
    result = base::Map{{"Error message", message}};
    const base::Value& details = payload(error);
    if (!details.is_map() || !details.contains("message")) return result;
    if (details.get_or("hide_trace", true).truthy()) {
      result = base::Map{{"Error message", details["message"]}};
    } else if (info != nullptr) {
      result = base::Map{{"Error message", details["message"]}, {"Trace", info->trace}};
    }
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the result so far stands
  }
  return result;
}

base::Value strip_msg(const base::Value& message) {
  if (!message.is_text()) return message;
  std::string_view text = message.as_text();
  if (const std::size_t open = text.find('('); open != std::string_view::npos) {
    text.remove_prefix(open + 1);
  }
  std::string stripped(text);
  if (stripped.ends_with(')')) {
    stripped.pop_back();
  } else if (stripped.ends_with(")\n")) {
    stripped.erase(stripped.size() - 2, 1);
  }
  return std::string(base::trim(stripped, kStripped));
}

}  // namespace workflow::utility
