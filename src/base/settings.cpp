#include "base/settings.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace base {
namespace {

// One key's value as the file or the environment gave it.
struct Raw {
  std::string_view key;
  std::string_view value;
};

template <class... Args>
Error settings_error(fmt::format_string<Args...> text, Args&&... args) {
  return {"SettingsError", fmt::format(text, std::forward<Args>(args)...)};
}

std::string repr_of(std::string_view text) { return Value(text).repr(); }

bool boolean(const Raw& raw) {
  if (raw.value == "true") return true;
  if (raw.value == "false") return false;
  throw settings_error("{} must be true or false, not {}", raw.key, repr_of(raw.value));
}

int whole_number(const Raw& raw, int least, int most = INT32_MAX) {
  int number = 0;
  const char* first = raw.value.data();
  const char* end = first + raw.value.size();
  const auto [stop, failure] = std::from_chars(first, end, number);
  if (raw.value.empty() || failure != std::errc() || stop != end) {
    throw settings_error("{} must be a whole number, not {}", raw.key, repr_of(raw.value));
  }
  if (number < least || number > most) {
    if (most == INT32_MAX) {
      throw settings_error("{} must be at least {}, not {}", raw.key, least, number);
    }
    throw settings_error("{} must be from {} to {}, not {}", raw.key, least, most, number);
  }
  return number;
}

std::chrono::seconds seconds(const Raw& raw, int least) {
  return std::chrono::seconds(whole_number(raw, least));
}

int priority(const Raw& raw) { return whole_number(raw, 0, 9); }

// A size given in MiB, as bytes.
std::int64_t mebibytes(const Raw& raw) { return std::int64_t{whole_number(raw, 1)} << 20; }

std::filesystem::path path(const Raw& raw) {
  if (raw.value.empty()) throw settings_error("{} must be a path, not empty", raw.key);
  return std::filesystem::path(std::string(raw.value));
}

// Names the scheme that a server's URL must have, without showing the URL: it holds a password.
std::string url(const Raw& raw, std::string_view kind,
                std::initializer_list<std::string_view> schemes) {
  for (const std::string_view scheme : schemes) {
    if (raw.value.starts_with(scheme) && raw.value.size() > scheme.size()) {
      return std::string(raw.value);
    }
  }
  throw settings_error("{} must be a URL that starts with {}", raw.key, kind);
}

Endpoint endpoint(const Raw& raw) {
  const auto colon = raw.value.rfind(':');
  const auto fail = [&] {
    return settings_error("{} must be host:port, not {}", raw.key, repr_of(raw.value));
  };
  if (colon == std::string_view::npos) throw fail();
  std::string_view host = raw.value.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string_view port_text = raw.value.substr(colon + 1);
  int port = 0;
  const char* first = port_text.data();
  const char* end = first + port_text.size();
  const auto [stop, failure] = std::from_chars(first, end, port);
  if (host.empty() || port_text.empty() || failure != std::errc() || stop != end || port < 1 ||
      port > 65535) {
    throw fail();
  }
  return {.host = std::string(host), .port = static_cast<std::uint16_t>(port)};
}

LogLevel log_level(const Raw& raw) {
  if (const auto level = parse_log_level(raw.value)) return *level;
  throw settings_error("{} must be debug, info, warning or error, not {}", raw.key,
                       repr_of(raw.value));
}

Value json(const Raw& raw) {
  try {
    return parse_json(raw.value);
  } catch (const Error& error) {
    throw settings_error("{} must be JSON: {}", raw.key, error.message());
  }
}

std::map<std::string, int, std::less<>> priority_map(const Raw& raw) {
  const Value value = json(raw);
  const auto fail = [&] {
    return settings_error("{} must be a JSON map of names to priorities from 0 to 9", raw.key);
  };
  if (!value.is_map()) throw fail();
  std::map<std::string, int, std::less<>> priorities;
  for (const auto& [name, number] : value.as_map()) {
    if (!number.is_integer() || number.as_integer() < 0 || number.as_integer() > 9) throw fail();
    priorities.emplace(name, static_cast<int>(number.as_integer()));
  }
  return priorities;
}

std::vector<std::string> texts(const Raw& raw) {
  const Value value = json(raw);
  const auto fail = [&] { return settings_error("{} must be a JSON list of texts", raw.key); };
  if (!value.is_list()) throw fail();
  std::vector<std::string> result;
  for (const Value& item : value.as_list()) {
    if (!item.is_text()) throw fail();
    result.push_back(item.as_text());
  }
  return result;
}

constexpr std::array<std::pair<std::string_view, Value::Kind>, 7> kKindNames{{
    {"map", Value::Kind::map},
    {"list", Value::Kind::list},
    {"boolean", Value::Kind::boolean},
    {"null", Value::Kind::null},
    {"integer", Value::Kind::integer},
    {"float", Value::Kind::floating},
    {"text", Value::Kind::text},
}};

std::vector<Value::Kind> kinds(const Raw& raw) {
  std::vector<Value::Kind> result;
  for (const std::string& name : texts(raw)) {
    const auto* known = std::find_if(kKindNames.begin(), kKindNames.end(),
                                     [&](const auto& entry) { return entry.first == name; });
    if (known == kKindNames.end()) {
      throw settings_error(
          "{} names the kind {}, which is none of map, list, boolean, null, integer, float, text",
          raw.key, repr_of(name));
    }
    result.push_back(known->second);
  }
  return result;
}

Route route(const Raw& raw, const Value& queue, std::string_view entry) {
  const Value& found = queue[entry];
  const Value& exchange = found["exchangeName"];
  const Value& routing_key = found["routingKey"];
  if (!exchange.is_text() || !routing_key.is_text()) {
    throw settings_error(
        "{} must map \"{}\" to a map of the texts \"exchangeName\" and \"routingKey\"", raw.key,
        entry);
  }
  return {.exchange = exchange.as_text(), .routing_key = routing_key.as_text()};
}

void queue(Settings& settings, const Raw& raw) {
  const Value value = json(raw);
  settings.remote_request = route(raw, value, "queue_brimor_action_remoterequest");
  settings.remote_response = route(raw, value, "queue_brimor_action_remoteresponse");
}

// Every setting, how its text is read and where it goes. A secret's value never shows in an error.
struct Key {
  std::string_view name;
  bool secret;
  void (*read)(Settings&, const Raw&);
  // Names a file or folder, which a relative value finds from where it was given.
  bool is_path = false;
};

// clang-format off
constexpr Key kKeys[] = {
    {"DATABASE_URL", true, [](Settings& s, const Raw& r) { s.database_url = url(r, "postgresql://", {"postgresql://", "postgres://"}); }},
    {"BROKER_URL", true, [](Settings& s, const Raw& r) { s.broker_url = url(r, "amqp://", {"amqp://", "amqps://"}); }},
    {"CACHE_URL", true, [](Settings& s, const Raw& r) { s.cache_url = url(r, "redis://", {"redis://", "rediss://"}); }},
    {"GANTREL_URL", true, [](Settings& s, const Raw& r) { s.gantrel_url = url(r, "http(s)://", {"http://", "https://"}); }},
    {"APPLIANCE_PUBLIC_KEY", true, [](Settings& s, const Raw& r) { s.appliance_public_key = r.value; }},
    {"APPLIANCE_PRIVATE_KEY", true, [](Settings& s, const Raw& r) { s.appliance_private_key = r.value; }},
    {"SECRET_KEY", true, [](Settings& s, const Raw& r) { s.secret_key = r.value; }},

    {"HTTP_LISTEN", false, [](Settings& s, const Raw& r) { s.http_listen = endpoint(r); }},
    {"LOG_LEVEL", false, [](Settings& s, const Raw& r) { s.log_level = log_level(r); }},
    {"DEBUG", false, [](Settings& s, const Raw& r) { s.debug = boolean(r); }},
    {"WORKER_CONCURRENCY", false, [](Settings& s, const Raw& r) { s.worker_concurrency = whole_number(r, 1); }},
    {"MAINTENANCE_INTERVAL", false, [](Settings& s, const Raw& r) { s.maintenance_interval = seconds(r, 0); }},
    {"VOSKELD_TASK_SOFT_TIME_LIMIT", false, [](Settings& s, const Raw& r) { s.voskeld_task_soft_time_limit = seconds(r, 1); }},
    {"VOSKEL_TASK_TIME_LIMIT", false, [](Settings& s, const Raw& r) { s.voskel_task_time_limit = seconds(r, 1); }},
    {"API_STATEMENT_TIMEOUT", false, [](Settings& s, const Raw& r) { s.api_statement_timeout = seconds(r, 1); }},
    {"RULE_CONDITION_TIME_LIMIT", false, [](Settings& s, const Raw& r) { s.rule_condition_time_limit = seconds(r, 1); }},
    {"BROKER_CONSUMER_TIMEOUT", false, [](Settings& s, const Raw& r) { s.broker_consumer_timeout = seconds(r, 1); }},

    {"PARALLEL_PATH", false, [](Settings& s, const Raw& r) { s.parallel_path = boolean(r); }},
    {"PARALLEL_BRANCH_THREAD_POOL", false, [](Settings& s, const Raw& r) { s.parallel_branch_thread_pool = whole_number(r, 1); }},
    {"THREAD_POOL_WORKER", false, [](Settings& s, const Raw& r) { s.thread_pool_worker = whole_number(r, 1); }},
    {"SYNC_DELAY_LIMIT", false, [](Settings& s, const Raw& r) { s.sync_delay_limit = seconds(r, 0); }},
    {"REF_SELF_PB_LOOP_LEVEL", false, [](Settings& s, const Raw& r) { s.ref_self_pb_loop_level = whole_number(r, 0); }},
    {"COPY_ENV_FOR_REFERENCE_WORKFLOW", false, [](Settings& s, const Raw& r) { s.copy_env_for_reference_workflow = boolean(r); }},
    {"LOG_REQUEST_IN_WORKFLOW", false, [](Settings& s, const Raw& r) { s.log_request_in_workflow = boolean(r); }},
    {"QUENTA_NULL", false, [](Settings& s, const Raw& r) { s.quenta_null = r.value; }},

    {"PLAYBOOK_MAX_BYTES", false, [](Settings& s, const Raw& r) { s.playbook_max_bytes = whole_number(r, 1); }},
    {"PLAYBOOK_MAX_STEPS", false, [](Settings& s, const Raw& r) { s.playbook_max_steps = whole_number(r, 1); }},

    {"ENABLE_PRIORITY", false, [](Settings& s, const Raw& r) { s.enable_priority = boolean(r); }},
    {"HIGH_PRIORITY", false, [](Settings& s, const Raw& r) { s.high_priority = priority(r); }},
    {"NORMAL_PRIORITY", false, [](Settings& s, const Raw& r) { s.normal_priority = priority(r); }},
    {"LOW_PRIORITY", false, [](Settings& s, const Raw& r) { s.low_priority = priority(r); }},
    {"PRIORITY_PICKLIST_MAP", false, [](Settings& s, const Raw& r) { s.priority_picklist_map = priority_map(r); }},

    {"MUST_EVAL_DATA_TYPES", false, [](Settings& s, const Raw& r) { s.must_eval_data_types = kinds(r); }},
    {"BLOCK_IN_TEMPLATE", false, [](Settings& s, const Raw& r) { s.block_in_template = texts(r); }},
    {"TEMPLATE_MEMORY_LIMIT", false, [](Settings& s, const Raw& r) { s.template_memory_limit = whole_number(r, 1, 1024 * 1024); }},
    {"QUEUE", false, queue},

    {"HTTP_ANSWER_LIMIT_MB", false, [](Settings& s, const Raw& r) { s.http_answer_limit = mebibytes(r); }},
    {"HTTP_DOWNLOAD_LIMIT_MB", false, [](Settings& s, const Raw& r) { s.http_download_limit = mebibytes(r); }},
    {"HTTP_MAX_CONNECTIONS", false, [](Settings& s, const Raw& r) { s.http_max_connections = whole_number(r, 1); }},
    {"HTTP_HEAD_TIMEOUT", false, [](Settings& s, const Raw& r) { s.http_head_timeout = seconds(r, 1); }},
    {"HTTP_IDLE_TIMEOUT", false, [](Settings& s, const Raw& r) { s.http_idle_timeout = seconds(r, 1); }},

    {"TMP_FILE_ROOT", false, [](Settings& s, const Raw& r) { s.tmp_file_root = path(r); }, true},
    {"DOCS_ROOT", false, [](Settings& s, const Raw& r) { s.docs_root = path(r); }, true},
    {"OUTPUT_FORMAT_FILE", false, [](Settings& s, const Raw& r) { s.output_format_file = path(r); }, true},
    {"MAIL_SETTINGS_FILE", false, [](Settings& s, const Raw& r) { s.mail_settings_file = path(r); }, true},
    {"DATABASE_FOLDER", false, [](Settings& s, const Raw& r) { s.database_folder = path(r); }, true},

    {"DATABASE_STEP_ALLOW_SOCKET", false, [](Settings& s, const Raw& r) { s.database_step_allow_socket = boolean(r); }},

};
// clang-format on

bool is_known(std::string_view name) {
  return std::any_of(std::begin(kKeys), std::end(kKeys),
                     [&](const Key& key) { return key.name == name; });
}

std::vector<std::string> key_names(std::string_view prefix = "") {
  std::vector<std::string> names;
  for (const Key& key : kKeys) names.push_back(fmt::format("{}{}", prefix, key.name));
  return names;
}

// " (did you mean X?)" when a name is a likely misspelling of X.
std::string suggestion(std::string_view name, const std::vector<std::string>& names) {
  const std::string near = closest(name, names);
  return near.empty() ? "" : fmt::format(" (did you mean {}?)", near);
}

constexpr std::string_view kPrefix = "BRIMOR_";
constexpr std::string_view kConfigVariable = "BRIMOR_CONFIG";

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// A relative path found from `base`; any other value as it is.
std::string anchored(const std::string& value, const std::filesystem::path& base) {
  const std::filesystem::path given(value);
  if (value.empty() || given.is_absolute()) return value;
  return (base / given).lexically_normal().string();
}

[[noreturn]] void throw_os_error(std::string_view doing, const std::filesystem::path& path,
                                 int error_number) {
  throw Error("OSError", fmt::format("cannot {} {}: {}", doing, repr_of(path.string()),
                                     std::generic_category().message(error_number)));
}

}  // namespace

std::map<std::string, std::string, std::less<>> parse_ini(std::string_view text) {
  std::map<std::string, std::string, std::less<>> entries;
  int line_number = 0;
  for (const std::string& line : split(text, "\n")) {
    ++line_number;
    const std::string_view content = trim(line);
    if (content.empty() || content.front() == '#' || content.front() == ';' ||
        content.front() == '[') {
      continue;
    }
    const auto equals = content.find('=');
    const std::string_view key = trim(content.substr(0, std::min(equals, content.size())));
    if (equals == std::string_view::npos || key.empty()) {
      throw settings_error("line {} of the settings is no KEY = value line", line_number);
    }
    entries.insert_or_assign(std::string(key), std::string(trim(content.substr(equals + 1))));
  }
  return entries;
}

std::string read_file(const std::filesystem::path& path) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw_os_error("open", path, errno);
  std::string content;
  std::array<char, 65536> buffer{};
  while (const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), file.get())) {
    content.append(buffer.data(), count);
  }
  if (std::ferror(file.get())) throw_os_error("read", path, errno);
  return content;
}

Settings Settings::parse(std::string_view file_text, const Overrides& overrides,
                         const std::filesystem::path& folder) {
  const auto file = parse_ini(file_text);
  for (const auto& [name, value] : file) {
    if (!is_known(name))
      throw settings_error("{} is no setting{}", name, suggestion(name, key_names()));
  }
  Settings settings;
  for (const Key& key : kKeys) {
    const std::string name(key.name);
    std::optional<std::string> value = overrides ? overrides(name) : std::nullopt;
    bool from_file = false;
    if (value) {
      value = std::string(trim(*value));
    } else if (const auto found = file.find(name); found != file.end()) {
      value = found->second;
      from_file = true;
    }
    if (!value || (key.secret && value->empty())) {
      throw settings_error("{} is missing; give it in the settings file or as BRIMOR_{}", name,
                           name);
    }
    if (key.is_path && !folder.empty()) {
      value = anchored(*value, from_file ? folder : std::filesystem::current_path());
    }
    key.read(settings, Raw{.key = key.name, .value = *value});
  }
  return settings;
}

void Settings::refuse_unknown_variables(const std::vector<std::string>& variables) {
  std::vector<std::string> names = key_names(kPrefix);
  names.emplace_back(kConfigVariable);
  std::vector<std::string> unknown;
  for (const std::string& variable : variables) {
    if (!variable.starts_with(kPrefix) || variable == kConfigVariable) continue;
    if (is_known(std::string_view(variable).substr(kPrefix.size()))) continue;
    unknown.push_back(variable + suggestion(variable, names));
  }
  if (unknown.empty()) return;
  throw settings_error(
      "the environment names {} {} that {} no setting: a BRIMOR_ variable is BRIMOR_CONFIG or "
      "BRIMOR_ and a key of config.ini",
      unknown.size() == 1 ? "a variable" : "variables", join(unknown, ", "),
      unknown.size() == 1 ? "is" : "are");
}

Settings Settings::load() {
  std::vector<std::string> variables;
  for (char** each = environ; *each != nullptr; ++each) {
    const std::string_view variable(*each);
    variables.emplace_back(variable.substr(0, variable.find('=')));
  }
  refuse_unknown_variables(variables);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once at start, before any thread.
  const char* named = std::getenv("BRIMOR_CONFIG");
  const bool is_named = named != nullptr && *named != '\0';
  const std::filesystem::path file = is_named ? named : "config.ini";
  std::string text;
  try {
    text = read_file(file);
  } catch (const Error& error) {
    if (is_named) throw settings_error("{} (BRIMOR_CONFIG)", error.message());
    throw settings_error(
        "{}, in the working directory {}: start the process in the folder of config.ini, or name "
        "the settings file in BRIMOR_CONFIG",
        error.message(), repr_of(std::filesystem::current_path().string()));
  }
  return parse(
      text,
      [](const std::string& key) -> std::optional<std::string> {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): read once at start, before any thread.
        const char* value = std::getenv(("BRIMOR_" + key).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      std::filesystem::absolute(file).parent_path());
}

}  // namespace base
