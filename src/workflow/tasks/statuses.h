#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "io/postgres.h"
#include "workflow/models/status.h"

namespace workflow::tasks {

// The status texts, bound as one text[] parameter.
template <std::size_t N>
io::Param status_texts(const std::array<models::Status, N>& statuses) {
  std::vector<io::Param> texts;
  texts.reserve(N);
  for (models::Status status : statuses) texts.emplace_back(models::to_text(status));
  return texts;
}

}  // namespace workflow::tasks
