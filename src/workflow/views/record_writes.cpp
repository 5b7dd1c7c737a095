#include "workflow/views/record_writes.h"

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/time.h"
#include "io/postgres.h"
#include "rest/router.h"
#include "workflow/models/status.h"
#include "workflow/models/workflow_input.h"

namespace workflow::views {
namespace {

// One field of a body.
struct Given {
  std::string_view name;
  const base::Value& value;
};

[[noreturn]] void refuse(const Given& given, std::string_view why) {
  throw rest::HttpError(400, fmt::format("{}: {}", given.name, why));
}

std::string text(const Given& given) {
  if (!given.value.is_text()) refuse(given, "This field must be a text.");
  return given.value.as_text();
}

std::optional<std::string> optional_text(const Given& given) {
  if (given.value.is_null()) return std::nullopt;
  return text(given);
}

bool boolean(const Given& given) {
  if (!given.value.is_bool()) refuse(given, "This field must be true or false.");
  return given.value.as_bool();
}

std::optional<std::int64_t> optional_integer(const Given& given) {
  if (given.value.is_null()) return std::nullopt;
  if (!given.value.is_integer()) refuse(given, "This field must be a whole number.");
  return given.value.as_integer();
}

template <class Id>
std::optional<Id> optional_id(const Given& given) {
  const std::optional<std::int64_t> id = optional_integer(given);
  if (!id) return std::nullopt;
  return Id{*id};
}

std::optional<int> optional_int(const Given& given) {
  const std::optional<std::int64_t> number = optional_integer(given);
  if (!number) return std::nullopt;
  if (*number < std::numeric_limits<int>::min() || *number > std::numeric_limits<int>::max()) {
    refuse(given, "This number is too large.");
  }
  return static_cast<int>(*number);
}

std::vector<std::string> texts(const Given& given) {
  if (!given.value.is_list()) refuse(given, "This field must be a list of texts.");
  std::vector<std::string> all;
  for (const base::Value& item : given.value.as_list()) {
    if (!item.is_text()) refuse(given, "This field must be a list of texts.");
    all.push_back(item.as_text());
  }
  return all;
}

std::optional<base::Time> optional_time(const Given& given) {
  if (given.value.is_null()) return std::nullopt;
  if (given.value.is_text()) {
    if (const auto time = base::parse_time(given.value.as_text())) return time;
  }
  refuse(given, "This field must be an ISO 8601 time.");
}

models::Status status(const Given& given) {
  const auto status = models::parse_status(text(given));
  if (!status) refuse(given, fmt::format("\"{}\" is not a status.", given.value.as_text()));
  return *status;
}

base::Value document(const Given& given) { return given.value.deep_copy(); }

// The environment of the body with the run's own "auth_info", if it has one.
base::Value environment(const Given& given, const base::Value& current) {
  if (!given.value.is_map()) refuse(given, "This field must be a JSON object.");
  base::Value env = given.value.deep_copy();
  env.as_map().erase("auth_info");
  if (const base::Value* kept = current.find("auth_info")) env.set("auth_info", *kept);
  return env;
}

template <class Record>
struct Writer {
  std::string_view name;
  void (*write)(Record& record, const Given& given);
};

using models::Step;
using models::Workflow;

constexpr Writer<Workflow> kRunWriters[] = {
    {"name", [](Workflow& run, const Given& given) { run.name = text(given); }},
    {"template_iri",
     [](Workflow& run, const Given& given) { run.template_iri = optional_text(given); }},
    {"status", [](Workflow& run, const Given& given) { run.status = status(given); }},
    {"env", [](Workflow& run, const Given& given) { run.env = environment(given, run.env); }},
    {"args", [](Workflow& run, const Given& given) { run.args = document(given); }},
    {"result", [](Workflow& run, const Given& given) { run.result = document(given); }},
    {"task_id", [](Workflow& run, const Given& given) { run.task_id = optional_text(given); }},
    {"priority", [](Workflow& run, const Given& given) { run.priority = optional_int(given); }},
    {"debug", [](Workflow& run, const Given& given) { run.debug = boolean(given); }},
    {"tags", [](Workflow& run, const Given& given) { run.tags = text(given); }},
    {"owners", [](Workflow& run, const Given& given) { run.owners = texts(given); }},
    {"records", [](Workflow& run, const Given& given) { run.records = texts(given); }},
    {"user", [](Workflow& run, const Given& given) { run.user = optional_text(given); }},
    {"peer_details", [](Workflow& run, const Given& given) { run.peer_details = document(given); }},
    {"parent_wf",
     [](Workflow& run, const Given& given) { run.parent_wf = optional_id<models::RunId>(given); }},
    {"parent",
     [](Workflow& run, const Given& given) { run.parent = optional_id<models::StepId>(given); }},
    {"metadata",
     [](Workflow& run, const Given& given) {
       run.metadata = optional_id<models::WFMetadataId>(given);
     }},
};

constexpr Writer<Step> kStepWriters[] = {
    {"workflow",
     [](Step& step, const Given& given) { step.workflow = optional_id<models::RunId>(given); }},
    {"name", [](Step& step, const Given& given) { step.name = text(given); }},
    {"func", [](Step& step, const Given& given) { step.func = text(given); }},
    {"args", [](Step& step, const Given& given) { step.args = document(given); }},
    {"input", [](Step& step, const Given& given) { step.input = document(given); }},
    {"result", [](Step& step, const Given& given) { step.result = document(given); }},
    {"data", [](Step& step, const Given& given) { step.data = document(given); }},
    {"status", [](Step& step, const Given& given) { step.status = status(given); }},
    {"initial", [](Step& step, const Given& given) { step.initial = boolean(given); }},
    {"template_iri",
     [](Step& step, const Given& given) { step.template_iri = optional_text(given); }},
    {"metadata",
     [](Step& step, const Given& given) {
       step.metadata = optional_id<models::StepMetadataId>(given);
     }},
    {"task_id", [](Step& step, const Given& given) { step.task_id = optional_text(given); }},
    {"started", [](Step& step, const Given& given) { step.started = optional_time(given); }},
    {"completed", [](Step& step, const Given& given) { step.completed = optional_time(given); }},
};

using models::WorkflowInput;

constexpr Writer<WorkflowInput> kInputWriters[] = {
    {"workflow",
     [](WorkflowInput& input, const Given& given) {
       const std::optional<models::RunId> run = optional_id<models::RunId>(given);
       if (!run) refuse(given, "This field is required.");
       input.workflow = *run;
     }},
    {"record", [](WorkflowInput& input, const Given& given) { input.record = text(given); }},
    {"type", [](WorkflowInput& input, const Given& given) { input.type = text(given); }},
    {"input", [](WorkflowInput& input, const Given& given) { input.input = document(given); }},
    {"owners", [](WorkflowInput& input, const Given& given) { input.owners = texts(given); }},
    {"owner_details",
     [](WorkflowInput& input, const Given& given) { input.owner_details = document(given); }},
    {"assignment_type",
     [](WorkflowInput& input, const Given& given) { input.assignment_type = text(given); }},
    {"response_mapping",
     [](WorkflowInput& input, const Given& given) { input.response_mapping = document(given); }},
    {"unauthenticated_input",
     [](WorkflowInput& input, const Given& given) {
       input.unauthenticated_input = boolean(given);
     }},
    {"step_id", [](WorkflowInput& input,
                   const Given& given) { input.step_id = optional_id<models::StepId>(given); }},
    {"timeout",
     [](WorkflowInput& input, const Given& given) { input.timeout = optional_time(given); }},
    {"timeout_details",
     [](WorkflowInput& input, const Given& given) { input.timeout_details = document(given); }},
    {"agent_id",
     [](WorkflowInput& input, const Given& given) { input.agent_id = optional_text(given); }},
    {"external_channel_list",
     [](WorkflowInput& input, const Given& given) {
       input.external_channel_list = document(given);
     }},
    {"inline_channel_list",
     [](WorkflowInput& input, const Given& given) { input.inline_channel_list = document(given); }},
    {"is_approval",
     [](WorkflowInput& input, const Given& given) { input.is_approval = boolean(given); }},
};

template <class Record, std::size_t N>
void write_fields(const base::Value& body, const Writer<Record> (&writers)[N], Record& record) {
  if (!body.is_map()) throw rest::HttpError(400, "The body must be a JSON object.");
  for (const Writer<Record>& writer : writers) {
    if (const base::Value* value = body.find(writer.name)) {
      writer.write(record, Given{writer.name, *value});
    }
  }
}

}  // namespace

void write_run_fields(const base::Value& body, models::Workflow& run) {
  write_fields(body, kRunWriters, run);
}

void write_step_fields(const base::Value& body, models::Step& step) {
  write_fields(body, kStepWriters, step);
}

void write_input_fields(const base::Value& body, models::WorkflowInput& input) {
  write_fields(body, kInputWriters, input);
}

void refused_as_bad_request(const std::function<void()>& write) {
  try {
    write();
  } catch (const io::SqlError& error) {
    if (error.is_foreign_key_violation()) {
      throw rest::HttpError(
          400,
          fmt::format("A record that this one refers to does not exist ({}).", error.constraint()));
    }
    if (error.kind() == "IntegrityError" || error.kind() == "DataError") {
      throw rest::HttpError(400, fmt::format("The database refused the record: {}", error.what()));
    }
    throw;
  }
}

}  // namespace workflow::views
