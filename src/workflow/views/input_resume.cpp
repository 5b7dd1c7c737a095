#include "workflow/views/input_resume.h"

#include <optional>
#include <string>

#include "base/error.h"
#include "base/value.h"
#include "workflow/tasks/input_answer.h"
#include "workflow/utility/record_keys.h"

namespace workflow::views {
namespace {

using base::Map;
using base::Value;
using Outcome = tasks::Answered::Outcome;

constexpr std::string_view kResumed = "Awaiting Playbook resumed successfully.";

std::string header_or(const rest::Request& request, std::string_view name, std::string fallback) {
  const std::optional<std::string_view> value = request.header(name);
  return value && !value->empty() ? std::string(*value) : std::move(fallback);
}

}  // namespace

rest::Response wfinput_resume(const Services& services, rest::Request& request) {
  const std::optional<std::int64_t> pk = utility::plain_id(request.route_value("pk").value_or(""));
  if (!pk) throw rest::HttpError(404, "Not found.");
  Value body = request.json();
  if (body.is_null()) body = Map{};
  if (!body.is_map()) throw rest::HttpError(400, "The answer must be a JSON object.");
  tasks::InputAnswer answer{
      .manual_input_id = body.as_map().erase("manual_input_id").value_or(Value()),
      .caller = header_or(request, "X-User", header_or(request, "X-User-Email", "")),
      .user = std::string(request.header("X-User").value_or("")),
      .source = header_or(request, "X-Forwarded-For", "Gantrel"),
  };
  answer.body = std::move(body);
  tasks::Answered answered;
  try {
    answered = tasks::answer_input(services, models::RunId{*pk}, std::move(answer));
  } catch (const base::Error& error) {
    if (error.kind() == "NotFound") throw rest::HttpError(404, "Not found.");
    throw;
  }
  switch (answered.outcome) {
    case Outcome::resumed:
      return rest::Response::json(Map{{"task_id", answered.task_id}, {"message", kResumed}});
    case Outcome::busy: throw rest::HttpError(503, answered.message);
    case Outcome::not_owner: throw rest::HttpError(403, answered.message);
    case Outcome::unrenderable:
    case Outcome::gone:
    case Outcome::elsewhere: break;
  }
  return rest::Response::message(answered.message, 400);
}

}  // namespace workflow::views
