#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "io/postgres.h"
#include "io/publisher.h"
#include "workflow/models/ids.h"
#include "workflow/services.h"

namespace workflow::tasks {

// The integration agents' side of a run's files: where the instruction to remove one goes.
inline constexpr std::string_view AGENT_EXCHANGE = "texchange.quenta.integration";
inline constexpr std::string_view AGENT_ROUTING_KEY =
    "route.integration.connectorinstruction.remoterequest";
inline constexpr std::string_view AGENT_CLEAN_ACTION = "clean_env_files_brimor";

// The instruction that asks the agent to remove one file it holds:
//   {"destinationId": agent, "action": "clean_env_files_brimor",
//    "data": {"file_path": path, "metadata": metadata}}
io::Message agent_file_clean_instruction(const base::Value& agent, std::string_view path,
                                         const base::Value& metadata);

// Where a listed path lies on this host: made absolute against `root` and normalised. Empty when
// it holds a NUL or another control character, when it does not lie strictly inside `root`, or
// when a link stands between `root` and it. The path
// itself may be a link; removing it removes the link alone.
std::optional<std::filesystem::path> local_path(const std::filesystem::path& root,
                                                std::string_view listed);

// The files that the running ancestors of the run list in their environments, made absolute
// against `root`.
std::vector<std::filesystem::path> files_of_running_ancestors(io::Connection& db, models::RunId run,
                                                              const std::filesystem::path& root);

// clean_env_files() for a run environment as it is stored.
void clean_env_files(const Services& services, io::Connection& db, models::RunId run,
                     const base::Value& env);

}  // namespace workflow::tasks
