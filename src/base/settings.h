#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/value.h"

namespace base {

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// Where a message goes on the broker.
struct Route {
  std::string exchange;
  std::string routing_key;
};

// The service's settings, each named as its key in lower case. config.ini says what they mean.
// Read once at start and never changed.
struct Settings {
  std::string database_url;
  std::string broker_url;
  std::string cache_url;
  std::string gantrel_url;
  std::string appliance_public_key;
  std::string appliance_private_key;
  std::string secret_key;

  Endpoint http_listen;
  LogLevel log_level = LogLevel::warning;
  bool debug = false;
  int worker_concurrency = 0;
  std::chrono::seconds maintenance_interval{};
  std::chrono::seconds voskeld_task_soft_time_limit{};
  std::chrono::seconds voskel_task_time_limit{};
  std::chrono::seconds api_statement_timeout{};

  bool parallel_path = false;
  int parallel_branch_thread_pool = 0;
  int thread_pool_worker = 0;
  std::chrono::seconds sync_delay_limit{};
  int ref_self_pb_loop_level = 0;
  bool copy_env_for_reference_workflow = false;
  bool log_request_in_workflow = false;
  std::string quenta_null;

  bool enable_priority = false;
  int high_priority = 0;
  int normal_priority = 0;
  int low_priority = 0;
  std::map<std::string, int, std::less<>> priority_picklist_map;

  std::vector<Value::Kind> must_eval_data_types;
  std::vector<std::string> block_in_template;
  // MiB that one rendering of a template may hold at once.
  int template_memory_limit = 256;

  // The two entries of QUEUE.
  Route remote_request;
  Route remote_response;

  std::filesystem::path tmp_file_root;
  std::filesystem::path docs_root;
  std::filesystem::path output_format_file;
  std::filesystem::path mail_settings_file;
  std::filesystem::path database_folder;

  // Gives the value that overrides a key of the file, if any.
  using Overrides = std::function<std::optional<std::string>(const std::string& key)>;

  // Throws an Error that names the setting which is missing or malformed. With a `folder`, the
  // settings file's own, every path setting comes out absolute: a relative one of the file starts
  // at that folder, a relative override at the working directory. Without, paths stay as given.
  static Settings parse(std::string_view file_text, const Overrides& overrides,
                        const std::filesystem::path& folder = {});
  // From the file that BRIMOR_CONFIG names (else ./config.ini) and the BRIMOR_<KEY> variables, so
  // that a process finds its files from whatever folder it was started in.
  static Settings load();
};

// The KEY = value lines of a settings file. Comments (# or ;) and [section] lines are passed over.
std::map<std::string, std::string, std::less<>> parse_ini(std::string_view text);

// Throws OSError.
std::string read_file(const std::filesystem::path& path);

}  // namespace base
