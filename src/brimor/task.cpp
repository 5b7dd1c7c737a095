#include <fmt/core.h>

#include "base/json.h"
#include "brimor/commands.h"
#include "brimor/process.h"
#include "voskel/task_queue.h"

namespace brimor {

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
  fmt::print("{}\n", process.services().tasks.submit(std::move(submission)));
  return 0;
}

}  // namespace brimor
