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
  // What one rule's condition may take over the records of one event post.
  std::chrono::milliseconds rule_condition_time_limit{};
  std::chrono::seconds broker_consumer_timeout{};

  bool parallel_path = false;
  int parallel_branch_thread_pool = 0;
  int thread_pool_worker = 0;
  std::chrono::seconds sync_delay_limit{};
  int ref_self_pb_loop_level = 0;
  bool copy_env_for_reference_workflow = false;
  bool log_request_in_workflow = false;
  std::string quenta_null;

  // The largest playbook definition that a start takes, in bytes of its JSON, and in steps.
  int playbook_max_bytes = 0;
  int playbook_max_steps = 0;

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

  // What the HTTP steps read of one answer, in bytes: the body that a call keeps, and the file
  // that a download writes.
  std::int64_t http_answer_limit = 0;
  std::int64_t http_download_limit = 0;

  // The web process's connections: how many may be open, how long a new one may take to send its
  // request's head, and how long a kept-alive one may wait for its next request.
  int http_max_connections = 0;
  std::chrono::seconds http_head_timeout{};
  std::chrono::seconds http_idle_timeout{};

  std::filesystem::path tmp_file_root;
  std::filesystem::path docs_root;
  std::filesystem::path output_format_file;
  std::filesystem::path mail_settings_file;
  std::filesystem::path database_folder;

  // Whether a database step may name a local socket folder as its host.
  bool database_step_allow_socket = false;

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
  // Throws an Error that names each BRIMOR_ variable which is neither BRIMOR_CONFIG nor BRIMOR_
  // and a key, with the key that it was most likely meant for: such a variable would otherwise be
  // passed over without a word, while the same mistake in the file stops the process.
  static void refuse_unknown_variables(const std::vector<std::string>& variables);
};

// The KEY = value lines of a settings file. Comments (# or ;) and [section] lines are passed over.
std::map<std::string, std::string, std::less<>> parse_ini(std::string_view text);

// Throws OSError.
std::string read_file(const std::filesystem::path& path);

}  // namespace base
