#include "voskel/task.h"

#include <fmt/core.h>

#include "base/json.h"
#include "base/text.h"
#include "brimor/commands.h"
#include "brimor/process.h"
#include "voskel/task_queue.h"

namespace brimor {
namespace {

// A task that no worker knows would only fail there, with its id already printed here.
void refuse_unknown(const std::string& name, const workflow::Services& services) {
  voskel::Registry registry;
  register_every_task(registry, services);
  if (registry.find(name) != nullptr) return;
  const std::string near = base::closest(name, registry.names());
  throw base::value_error("No task is named {}{}; docs/tasks.md lists the tasks", name,
                          near.empty() ? "" : fmt::format(" (did you mean {}?)", near));
}

}  // namespace

int task(const Arguments& arguments) {
  const std::string& name = arguments.at(0);
  voskel::Submission submission{
      .name = name.find('.') == std::string::npos ? "workflow.tasks." + name : name};
  if (arguments.size() > 1) {
    base::Value given = base::parse_json(arguments[1]);
    if (given.is_list()) {
      submission.args = given.as_list();
    } else if (given.is_map()) {
      submission.kwargs = given.as_map();
    } else {
      throw base::value_error("the task's arguments must be a JSON list or map");
    }
  }
  Process process(base::Settings::load());
  refuse_unknown(submission.name, process.services());
  fmt::print("{}\n", process.services().tasks.submit(std::move(submission)));
  return 0;
}

}  // namespace brimor
