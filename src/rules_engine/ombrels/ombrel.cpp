#include "rules_engine/ombrels/ombrel.h"

#include <filesystem>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include "base/beneath.h"
#include "base/error.h"
#include "base/log.h"
#include "gantrel/notifier.h"
#include "gantrel/record_api.h"
#include "io/postgres.h"
#include "rules_engine/ombrels/pending.h"

namespace rules_engine::ombrels {
namespace {

using base::Map;
using base::Value;

constexpr base::Logger kLog("rules_engine.ombrels.ombrel");

Value service_auth() { return Map{{"auth_method", "QK HMAC"}}; }

bool safe_segment_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// Where a file that a run recorded lies below the root of temporary files, or nothing when it
// lies elsewhere or holds a control character (the kernel would read "..\0" as "..").
std::optional<std::string> below_root(const std::filesystem::path& root, std::string_view file) {
  if (root.empty() || base::holds_control(file)) return std::nullopt;
  const auto relative =
      std::filesystem::path(file).lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || *relative.begin() == ".." || !relative.is_relative()) return std::nullopt;
  return relative.string();
}

// The response of a step handed to a remote agent, or null for any other result.
const Value* remote_response(const workflow::builtins::StepReturn& result) {
  const auto* outcome = std::get_if<workflow::builtins::StepOutcome>(&result);
  if (outcome == nullptr || !outcome->awaiting) return nullptr;
  if (!outcome->result.is_map() || !outcome->result["agent"].truthy()) return nullptr;
  return &outcome->result;
}

}  // namespace

const std::string& require_segment(const Value& value, std::string_view what) {
  const bool safe = value.is_text() && !value.as_text().empty() && value.as_text() != "." &&
                    value.as_text() != ".." &&
                    std::all_of(value.as_text().begin(), value.as_text().end(), safe_segment_char);
  if (!safe) throw base::value_error("{} must be one path segment, not {}", what, value.repr());
  return value.as_text();
}

Ombrel::Ombrel(const workflow::Services& services)
    : services_(services),
      env_(Map{{"input", Map{{"record", Map{}}}}, {"auth_info", service_auth()}}) {}

Ombrel::~Ombrel() {
  try {
    finalizer();
  } catch (const std::exception& error) {
    kLog.error("Could not clean the handler's files: {}", error.what());
  }
}

void Ombrel::handle(Vessard& /*data*/) {}

void Ombrel::on_failure(Vessard& data, std::string_view error_message) {
  Value notification;
  {
    const auto db = services_.database.acquire();
    notification = create_or_update_pending_notification(*db, data, error_message);
  }
  // A retry whose row had gone is kept in a new row, which the clients hear of as made.
  const bool updated = data.pending_notification_uuid &&
                       notification["uuid"] == Value(*data.pending_notification_uuid);
  services_.notifier.notify(pending_stored_event(notification, updated, error_message));
  kLog.error("Error while notifying {} ERROR: {}", data.action["type"].text(), error_message);
}

void Ombrel::on_success(Vessard& data) {
  if (!data.pending_notification_uuid) return;
  const std::string uuid = *data.pending_notification_uuid;
  {
    const auto db = services_.database.acquire();
    delete_pending_notification(*db, uuid);
  }
  services_.notifier.notify(pending_deleted_event(uuid));
}

void Ombrel::on_success_connector_action(
    Vessard& data, const std::optional<workflow::builtins::StepReturn>& result) {
  try {
    if (const Value* response = result ? remote_response(*result) : nullptr) {
      const Value& payload = response->at("request_payload");
      const Value handler_data = data.serialize();
      const auto db = services_.database.acquire();
      create_connector_execute_rule(*db, payload["connector"], payload["version"],
                                    (*response)["agent"], (*response)["id"], handler_data);
    }
    on_success(data);
  } catch (const std::exception& error) {
    kLog.warning("Error occurred while handling remote connector action execute {}", error.what());
  }
}

void Ombrel::finalizer() {
  const Value& files = env_["files"];
  if (!files.is_list()) return;
  const std::filesystem::path& root = services_.settings.tmp_file_root;
  base::Fd folder;  // opened for the first file below the root
  for (const Value& file : files.as_list()) {
    if (!file.is_text()) continue;
    const std::optional<std::string> relative = below_root(root, file.as_text());
    if (!relative) continue;
    try {
      if (!folder) folder = base::open_folder(root);
      const base::Fd parent = base::open_beneath(folder.get(), *relative, O_PATH);
      struct stat status {};
      // A file alone, as before: a folder that a run recorded stays.
      if (::fstat(parent.get(), &status) == 0 && !S_ISDIR(status.st_mode)) {
        base::remove_beneath(folder.get(), *relative);
      }
    } catch (const base::PathRefused& refused) {
      kLog.info("kept {}: {}", file.as_text(), refused.what());
    }
  }
}

Value Ombrel::request(std::string_view path, std::string_view method, const Value& body) {
  return services_.record_api.make_request(path, method, body,
                                           gantrel::Caller{.auth_info = service_auth()});
}

}  // namespace rules_engine::ombrels
