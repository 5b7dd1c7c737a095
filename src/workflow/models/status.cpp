#include "workflow/models/status.h"

#include <string>

#include "base/error.h"

namespace workflow::models {
namespace {

constexpr std::array<std::string_view, kStatuses.size()> kTexts = {
    "incipient",           "active", "awaiting",   "finished",
    "finished_with_error", "failed", "terminated", "skipped",
};

}  // namespace

std::string_view to_text(Status status) { return kTexts.at(static_cast<std::size_t>(status)); }

std::optional<Status> parse_status(std::string_view text) {
  for (Status status : kStatuses) {
    if (to_text(status) == text) return status;
  }
  return std::nullopt;
}

Status status_from_text(std::string_view text) {
  if (const std::optional<Status> status = parse_status(text)) return *status;
  throw base::value_error("'{}' is not a valid status", text);
}

}  // namespace workflow::models
