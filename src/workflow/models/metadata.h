#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "base/value.h"
#include "io/postgres.h"
#include "workflow/models/ids.h"
#include "workflow/models/tracked.h"

namespace workflow::models {

// The layout of one version of a playbook, which every run of that version shares: its routes,
// its groups and its trigger step's type (under TRIGGER_STEP_TYPE_KEY). A version is its playbook's
// IRI and its modification time; a second record of the same version is refused with an
// IntegrityError. Never changed once stored.
struct WFMetadata {
  WFMetadataId id;
  std::string template_iri;
  base::Time wf_modified{};
  base::Value metadata = base::Map{};
};

WFMetadata insert(io::Connection& db, WFMetadata layout);
std::optional<WFMetadata> find_wf_metadata(io::Connection& db, WFMetadataId id);
std::optional<WFMetadata> find_wf_metadata(io::Connection& db, std::string_view template_iri,
                                           base::Time wf_modified);

enum class StepMetadataField : std::uint8_t { wf_metadata, template_iri, metadata };
inline constexpr std::size_t kStepMetadataFieldCount = 3;

// The layout of one step of a playbook version: its place on the canvas, its step type and group.
// One per step IRI and version; a second is refused with an IntegrityError. All runs of the
// version share it, so save only what changed.
struct StepMetadata : Tracked<StepMetadata, StepMetadataField, kStepMetadataFieldCount> {
  StepMetadataId id;
  WFMetadataId wf_metadata;
  std::string template_iri;
  base::Value metadata = base::Map{};

  static constexpr std::string_view kTable = "workflow_stepmetadata";
  static constexpr std::array<std::string_view, kStepMetadataFieldCount> kColumns = {
      "wf_metadata_id", "template_iri", "metadata"};
  static constexpr std::uint64_t kJsonFields = field_bit(StepMetadataField::metadata);
  static constexpr std::optional<std::size_t> kModified = std::nullopt;
  io::Param field_value(std::size_t field) const;
  std::int64_t key() const { return id.value; }
};

StepMetadata insert(io::Connection& db, StepMetadata layout);
std::optional<StepMetadata> find_step_metadata(io::Connection& db, StepMetadataId id);
// Those of the ids that exist, in one statement.
std::vector<StepMetadata> find_step_metadata(io::Connection& db,
                                             const std::vector<StepMetadataId>& ids);
std::optional<StepMetadata> find_step_metadata(io::Connection& db, WFMetadataId wf_metadata,
                                               std::string_view template_iri);

}  // namespace workflow::models
