#include "workflow/reader/layout.h"

#include <string>
#include <string_view>

#include "workflow/models/constants.h"

namespace workflow::reader {
namespace {

// The step type that names a connector's action; its step's arguments name the connector.
constexpr std::string_view kConnectorStepType = "Connectors";

base::Value map_or_empty(const base::Value& value) {
  return value.is_map() ? value : base::Value(base::Map{});
}

}  // namespace

std::string uuid_of(std::string_view iri) {
  const std::size_t slash = iri.rfind('/');
  return std::string(slash == std::string_view::npos ? iri : iri.substr(slash + 1));
}

base::Value workflow_layout(const base::Value& definition, const base::Value& initial_step_iri) {
  base::Value trigger_type = "";
  for (const base::Value& entry : definition["steps"].items()) {
    if (entry.get_or("@id", "") == initial_step_iri) {
      trigger_type = map_or_empty(entry["stepType"]).get_or("@id", "");
      break;
    }
  }
  return base::Map{{"routes", definition["routes"]},
                   {"groups", definition["groups"]},
                   {std::string(models::TRIGGER_STEP_TYPE_KEY), trigger_type}};
}

base::Value step_layout(const base::Value& entry) {
  const base::Value type = map_or_empty(entry["stepType"]);
  base::Value step_type = base::Map{{"icon", type["icon"]},
                                    {"background", type["background"]},
                                    {"displayName", type["displayName"]}};
  if (type["name"] == base::Value(kConnectorStepType)) {
    const base::Value args = map_or_empty(entry["arguments"]);
    step_type.set("connectorName", args["name"]);
    step_type.set("connectorVersion", args["version"]);
  }
  const base::Value& iri = entry["@id"];
  return base::Map{{"left", entry["left"]},
                   {"top", entry["top"]},
                   {"uuid", iri.is_text() ? base::Value(uuid_of(iri.as_text())) : base::Value()},
                   {"stepType", step_type},
                   {"group", entry["group"]}};
}

}  // namespace workflow::reader
