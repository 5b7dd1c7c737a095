#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "io/postgres.h"
#include "workflow/models/ids.h"
#include "workflow/models/status.h"

namespace workflow::models {

// The status texts, bound as one text[] parameter.
template <std::size_t N>
io::Param status_texts(const std::array<Status, N>& statuses) {
  std::vector<io::Param> texts;
  texts.reserve(N);
  for (Status status : statuses) texts.emplace_back(to_text(status));
  return texts;
}

// The run ids, bound as one bigint[] parameter.
inline io::Param id_array(std::span<const RunId> runs) {
  return std::vector<io::Param>(runs.begin(), runs.end());
}

}  // namespace workflow::models
