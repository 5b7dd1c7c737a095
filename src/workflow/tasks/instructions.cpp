#include "workflow/tasks/instructions.h"

#include <chrono>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "voskel/task_queue.h"
#include "workflow/tasks/maintenance.h"

namespace workflow::tasks {
namespace {

constexpr base::Logger kLog("workflow.tasks");

// The task of each kind of instruction.
std::optional<std::string_view> task_of(const base::Value& instruction) {
  const base::Value& action = instruction["action"];
  if (action == base::Value("clean_workflow")) return CLEAN_WORKFLOW_TASK;
  if (action == base::Value("full_vacuum")) return FULL_VACUUM_WORKFLOW_TASK;
  return std::nullopt;
}

}  // namespace

io::QueueSpec instruction_queue_spec() {
  return {
      .name = std::string(kInstructionQueue), .max_priority = 0, .bindings = {instruction_route()}};
}

InstructionRelay::InstructionRelay(const Services& services) : services_(services) {}

InstructionRelay::~InstructionRelay() = default;

bool InstructionRelay::relay_one(base::Duration wait) {
  if (!consumer_) {
    consumer_ = std::make_unique<io::RabbitMQConsumer>(services_.settings.broker_url,
                                                       instruction_queue_spec(), 1);
  }
  std::optional<io::Delivery> delivery;
  try {
    delivery = consumer_->next(wait);
    if (!delivery) return false;
    const std::optional<base::Value> instruction = base::try_parse_json(delivery->body);
    const std::optional<std::string_view> task = instruction ? task_of(*instruction) : std::nullopt;
    if (task) {
      services_.tasks.submit({.name = std::string(*task), .args = {*instruction}});
      kLog.info("Queued {} for an instruction", *task);
    } else {
      kLog.error("An instruction that names no purge or vacuum is dropped");
    }
    consumer_->ack(delivery->tag);
  } catch (const base::Unavailable&) {
    // The broker gives what this consumer held to the next one.
    consumer_.reset();
    throw;
  } catch (const std::exception&) {
    // The task queue refused it: back to the queue for another try.
    if (delivery) consumer_->reject(delivery->tag, true);
    throw;
  }
  return true;
}

void InstructionRelay::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    bool pause = false;
    try {
      relay_one(std::chrono::milliseconds(500));
    } catch (const std::exception& error) {
      kLog.warning("Instructions wait: {}", error.what());
      pause = true;
    }
    lock.lock();
    if (pause) stopped_.wait_for(lock, std::chrono::seconds(2), [this] { return stopping_; });
  }
}

void InstructionRelay::stop() {
  {
    const std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
}

}  // namespace workflow::tasks
