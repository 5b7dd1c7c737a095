#include "workflow/tasks/env_files.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "fixture.h"
#include "listener.h"
#include "workflow/tasks/tasks.h"

namespace workflow::tasks::testing {
namespace {

namespace fs = std::filesystem;

class EnvFiles : public TaskTest {
 protected:
  EnvFiles() {
    fs::create_directories(root);
    fs::create_directories(outside);
    world.settings.tmp_file_root = root;
  }
  ~EnvFiles() override { fs::remove_all(base); }

  static fs::path touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "data";
    return path;
  }
  models::Workflow new_run(models::Status status, Value files,
                           std::optional<models::RunId> parent = std::nullopt) {
    return models::insert(observer, models::Workflow{.name = "run",
                                                     .status = status,
                                                     .env = Map{{"files", std::move(files)}},
                                                     .parent_wf = parent});
  }

  const fs::path base = fs::temp_directory_path() / ("brimor-tasks-" + base::random_uuid());
  const fs::path root = base / "tmp";
  const fs::path outside = base / "elsewhere";
};

TEST_F(EnvFiles, RemovesOnlyWhatLiesInsideTheRootWithoutFollowingLinks) {
  touch(root / "relative.txt");
  touch(root / "absolute.txt");
  touch(root / "folder" / "inner.txt");
  touch(root / "shared.txt");
  touch(outside / "kept.txt");
  touch(outside / "escaped.txt");
  touch(outside / "target.txt");
  touch(outside / "behind.txt");
  fs::create_symlink(outside / "target.txt", root / "link");
  fs::create_directory_symlink(outside, root / "linked");

  const models::Workflow parent = new_run(models::Status::awaiting, Map{{"shared.txt", Map{}}});
  const models::Workflow run =
      new_run(models::Status::finished,
              Map{{"relative.txt", Map{}},
                  {(root / "absolute.txt").string(), Map{{"agent_id", ""}}},
                  {(root / "folder").string(), Map{}},
                  {(outside / "kept.txt").string(), Map{}},
                  {"../elsewhere/escaped.txt", Map{}},
                  {"link", Map{}},
                  {"linked/behind.txt", Map{}},
                  {"shared.txt", Map{{"agent_id", nullptr}}},
                  {"missing.txt", Map{}},
                  // Cut at its NUL, the kernel would read "tmp/.." and remove everything.
                  {std::string("..\0/elsewhere", 13), Map{}},
                  {std::string("folder2/..\0/..\0", 15), Map{}}},
              parent.id);
  clean_env_files(world.services, observer, run);

  EXPECT_FALSE(fs::exists(root / "relative.txt"));
  EXPECT_FALSE(fs::exists(root / "absolute.txt"));
  EXPECT_FALSE(fs::exists(root / "folder"));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(root / "link")));
  EXPECT_TRUE(fs::exists(root / "shared.txt"));
  EXPECT_TRUE(fs::is_directory(root));
  for (const char* kept : {"kept.txt", "escaped.txt", "target.txt", "behind.txt"}) {
    EXPECT_TRUE(fs::exists(outside / kept)) << kept;
  }

  // Once the parent has ended, nobody needs the shared file any more.
  observer.execute("UPDATE workflow_workflow SET status = 'finished' WHERE id = $1", {parent.id});
  clean_env_files(world.services, observer, run);
  EXPECT_FALSE(fs::exists(root / "shared.txt"));
}

TEST_F(EnvFiles, LeavesAFileOfAnAgentToTheAgent) {
  Listener agents(world.settings.broker_url, {.exchange = std::string(AGENT_EXCHANGE),
                                              .routing_key = std::string(AGENT_ROUTING_KEY)});
  touch(root / "remote.txt");
  const Map metadata{{"agent_id", "agent-7"}, {"size", 4}};
  const models::Workflow run =
      new_run(models::Status::failed,
              Map{{"remote.txt", metadata}, {"other.txt", Map{{"agent_id", "agent-8"}}}});
  clean_env_files(world.services, observer, run);

  EXPECT_TRUE(fs::exists(root / "remote.txt"));
  const std::vector<Value> instructions = agents.take();
  ASSERT_EQ(instructions.size(), 2U);
  EXPECT_EQ(base::to_json(instructions[0]),
            base::to_json(Map{{"destinationId", "agent-7"},
                              {"action", "clean_env_files_brimor"},
                              {"data", Map{{"file_path", "remote.txt"}, {"metadata", metadata}}}}));
  EXPECT_EQ(instructions[1]["destinationId"], Value("agent-8"));
}

}  // namespace
}  // namespace workflow::tasks::testing
