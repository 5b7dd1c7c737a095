#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/time.h"
#include "io/consumer.h"
#include "workflow/services.h"

namespace workflow::tasks {

// The queue of the purge and vacuum instructions, bound to their route.
io::QueueSpec instruction_queue_spec();

// Carries the purge and vacuum instructions that the API publishes over to the task queue: a
// "clean_workflow" instruction becomes clean_workflow_task, a "full_vacuum" one
// full_vacuum_workflow_task, each with the instruction as its data. An instruction is acknowledged
// once its task is queued, so one may come twice; anything else on the queue is logged and
// dropped. Any number of workers may relay from the one queue.
class InstructionRelay {
 public:
  explicit InstructionRelay(const Services& services);
  ~InstructionRelay();
  InstructionRelay(const InstructionRelay&) = delete;
  InstructionRelay& operator=(const InstructionRelay&) = delete;

  // Relays the next instruction that comes within `wait`; says whether one came.
  bool relay_one(base::Duration wait);
  // Relays until stop(). A lost broker connection only delays the next instruction.
  void run();
  void stop();

 private:
  const Services& services_;
  std::unique_ptr<io::RabbitMQConsumer> consumer_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
};

}  // namespace workflow::tasks
