#include "voskel/task.h"

#include <utility>

#include "base/settings.h"

namespace voskel {
namespace {

// The execution of a task that has no hooks.
class PlainExecution : public Execution {
 public:
  using Body = std::function<base::Value(const TaskCall&)>;

  PlainExecution(std::shared_ptr<const Body> body, const TaskCall& call)
      : body_(std::move(body)), call_(call) {}

  base::Value run() override { return (*body_)(call_); }

 private:
  std::shared_ptr<const Body> body_;
  const TaskCall& call_;
};

}  // namespace

base::Deadline soft_deadline(const base::Settings& settings) {
  // No limit at all rather than one that every task misses.
  if (settings.voskeld_task_soft_time_limit <= std::chrono::seconds::zero()) return {};
  return base::Deadline::after(settings.voskeld_task_soft_time_limit);
}

const base::Value& TaskCall::argument(std::size_t position, std::string_view keyword) const {
  if (position < args.size()) return args[position];
  return kwargs[keyword];
}

const base::Value& TaskCall::required_argument(std::size_t position,
                                               std::string_view keyword) const {
  if (position < args.size()) return args[position];
  if (const base::Value* value = kwargs.find(keyword)) return *value;
  throw base::type_error("{}() missing required argument: '{}'", name, keyword);
}

void Registry::add(std::string name, Factory factory) {
  factories_.insert_or_assign(std::move(name), std::move(factory));
}

void Registry::add_plain(std::string name, std::function<base::Value(const TaskCall&)> body) {
  auto shared = std::make_shared<const PlainExecution::Body>(std::move(body));
  add(std::move(name), [shared = std::move(shared)](const TaskCall& call) {
    return std::make_unique<PlainExecution>(shared, call);
  });
}

const Registry::Factory* Registry::find(std::string_view name) const {
  const auto found = factories_.find(name);
  return found == factories_.end() ? nullptr : &found->second;
}

std::vector<std::string> Registry::names() const {
  std::vector<std::string> names;
  names.reserve(factories_.size());
  for (const auto& [name, factory] : factories_) names.push_back(name);
  return names;
}

}  // namespace voskel
