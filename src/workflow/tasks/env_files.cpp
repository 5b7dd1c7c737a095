#include "workflow/tasks/env_files.h"

#include <system_error>

#include <fmt/format.h>

#include "base/beneath.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "workflow/models/params.h"
#include "workflow/tasks/tasks.h"

namespace workflow::tasks {
namespace {

namespace fs = std::filesystem;

constexpr base::Logger kLog("workflow.tasks");

// The root as the file system knows it, so that a root reached through a link still contains
// what lies under it.
fs::path resolved_root(const fs::path& root) {
  std::error_code ignored;
  const fs::path resolved = fs::weakly_canonical(root, ignored);
  return (resolved.empty() ? root : resolved).lexically_normal();
}

bool lies_inside(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

bool is_link(const fs::path& path) {
  std::error_code ignored;
  return fs::is_symlink(fs::symlink_status(path, ignored));
}

// Removes the file, or the folder with its content, unless an ancestor still lists it or
// something inside it. It is removed beneath the root, so that nothing outside it goes even when
// the root's content changes meanwhile. Throws base::Error saying why it did not.
void remove_local(const fs::path& root, const fs::path& path, const std::vector<fs::path>& spared) {
  for (const fs::path& kept : spared) {
    if (kept == path || lies_inside(kept, path)) {
      kLog.info("kept {}, which a running parent run lists", path.string());
      return;
    }
  }
  const fs::path base = resolved_root(root);
  try {
    const base::Fd folder = base::open_folder(base);
    base::remove_beneath(folder.get(), path.lexically_relative(base).string());
  } catch (const base::PathRefused& refused) {
    throw base::Error("OSError", fmt::format("{}: '{}'", refused.what(), path.string()));
  }
}

void clean_one(const Services& services, const fs::path& root, const std::string& listed,
               const base::Value& metadata, const std::vector<fs::path>& spared) {
  if (!metadata.is_map()) throw base::type_error("The metadata of '{}' is no map.", listed);
  const base::Value& agent = metadata["agent_id"];
  if (agent.truthy()) {
    services.publisher.publish(agent_file_clean_instruction(agent, listed, metadata));
    return;
  }
  const std::optional<fs::path> path = local_path(root, listed);
  if (!path) {
    throw base::value_error("Refused to remove '{}', which lies outside {} or behind a link",
                            listed, root.string());
  }
  remove_local(root, *path, spared);
}

}  // namespace

io::Message agent_file_clean_instruction(const base::Value& agent, std::string_view path,
                                         const base::Value& metadata) {
  const base::Value body = base::Map{
      {"destinationId", agent},
      {"action", AGENT_CLEAN_ACTION},
      {"data", base::Map{{"file_path", path}, {"metadata", metadata}}},
  };
  return {.route = {.exchange = std::string(AGENT_EXCHANGE),
                    .routing_key = std::string(AGENT_ROUTING_KEY)},
          .body = base::to_json(body),
          .message_id = base::random_uuid()};
}

std::optional<fs::path> local_path(const fs::path& root, std::string_view listed) {
  if (root.empty() || listed.empty()) return std::nullopt;
  // The kernel would read such a name cut short at its NUL: "..\0" as "..".
  if (base::holds_control(listed)) return std::nullopt;
  const fs::path base = resolved_root(root);
  fs::path path(listed);
  if (path.is_relative()) path = base / path;
  path = path.lexically_normal();
  if (path.has_filename() == false) path = path.parent_path();
  if (!lies_inside(path, base)) return std::nullopt;
  fs::path walked = base;
  const fs::path relative = path.lexically_relative(base);
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    walked /= *part;
    if (std::next(part) != relative.end() && is_link(walked)) return std::nullopt;
  }
  return path;
}

std::vector<fs::path> files_of_running_ancestors(io::Connection& db, models::RunId run,
                                                 const fs::path& root) {
  const io::Result result = db.execute(
      "WITH RECURSIVE chain AS ("
      " SELECT parent_wf_id AS id, 0 AS depth FROM workflow_workflow WHERE id = $1"
      " UNION ALL"
      " SELECT parent.parent_wf_id, chain.depth + 1 FROM chain"
      " JOIN workflow_workflow AS parent ON parent.id = chain.id WHERE chain.depth < $3)"
      " SELECT run.env -> 'files' AS files FROM chain JOIN workflow_workflow AS run"
      " ON run.id = chain.id WHERE run.status = ANY ($2::text[])",
      {run, models::status_texts(models::WORKFLOW_RUNNING_STATUS), base::kMaxDepth});
  std::vector<fs::path> files;
  for (const io::Row& row : result) {
    const base::Value listed = row["files"].json();
    if (!listed.is_map()) continue;
    for (const auto& [path, metadata] : listed.entries()) {
      if (std::optional<fs::path> local = local_path(root, path)) files.push_back(*local);
    }
  }
  return files;
}

void clean_env_files(const Services& services, io::Connection& db, models::RunId run,
                     const base::Value& env) {
  if (!env.is_map()) throw base::type_error("The environment of run {} is no map.", run);
  const fs::path& root = services.settings.tmp_file_root;
  const base::Value* files = env.find("files");
  if (files == nullptr) return;
  if (!files->is_map()) throw base::type_error("The files of run {} are no map.", run);
  if (files->entries().empty()) return;
  const std::vector<fs::path> spared = files_of_running_ancestors(db, run, root);
  for (const auto& [listed, metadata] : files->entries()) {
    try {
      clean_one(services, root, listed, metadata, spared);
    } catch (const base::Error& error) {
      kLog.error("{}", error.message());
    } catch (const std::exception& error) {
      kLog.error("{}", error.what());
    }
  }
}

void clean_env_files(const Services& services, io::Connection& db, const models::Workflow& run) {
  clean_env_files(services, db, run.id, run.env);
}

}  // namespace workflow::tasks
