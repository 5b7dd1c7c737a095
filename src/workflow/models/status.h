#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace workflow::models {

// Where a run or a step stands. Runs and steps share the eight members, and a member's text is what
// the status columns store.
enum class Status : std::uint8_t {
  incipient,
  active,
  awaiting,
  finished,
  finished_with_error,
  failed,
  terminated,
  skipped,
};

using WorkflowStatus = Status;
using StepStatus = Status;

inline constexpr std::array kStatuses = {
    Status::incipient,           Status::active, Status::awaiting,   Status::finished,
    Status::finished_with_error, Status::failed, Status::terminated, Status::skipped,
};

// "incipient", "finished_with_error".
std::string_view to_text(Status status);
std::optional<Status> parse_status(std::string_view text);
// Throws ValueError for a text that names no status.
Status status_from_text(std::string_view text);

// Runs that may still go on.
inline constexpr std::array WORKFLOW_RUNNING_STATUS = {Status::incipient, Status::active,
                                                       Status::awaiting};
// Runs that have ended.
inline constexpr std::array WORKFLOW_COMPLETED_STATUS = {
    Status::finished, Status::finished_with_error, Status::failed, Status::terminated,
    Status::skipped};
// Steps that may still run.
inline constexpr std::array STEP_RUNNING_STATUS = {Status::incipient, Status::active};
// Steps with which a successor's predecessor counts as done.
inline constexpr std::array STEP_COMPLETED_STATUS = {Status::finished, Status::finished_with_error,
                                                     Status::skipped};

template <std::size_t N>
constexpr bool is_in(Status status, const std::array<Status, N>& statuses) {
  for (Status each : statuses) {
    if (each == status) return true;
  }
  return false;
}

}  // namespace workflow::models
