#include "workflow/models/metadata.h"

#include <string>
#include <vector>

namespace workflow::models {
namespace {

constexpr std::string_view kSelectWorkflow =
    "SELECT id, template_iri, wf_modified, metadata FROM workflow_wfmetadata ";
constexpr std::string_view kSelectStep =
    "SELECT id, wf_metadata_id, template_iri, metadata FROM workflow_stepmetadata ";

std::optional<WFMetadata> read_wf_metadata(const io::Result& result) {
  if (result.empty()) return std::nullopt;
  const io::Row& row = result[0];
  return WFMetadata{
      .id = row["id"].id<WFMetadataId>(),
      .template_iri = row["template_iri"].text(),
      .wf_modified = row["wf_modified"].time(),
      .metadata = row["metadata"].json(),
  };
}

StepMetadata read_step_layout(const io::Row& row) {
  StepMetadata layout;
  layout.id = row["id"].id<StepMetadataId>();
  layout.wf_metadata = row["wf_metadata_id"].id<WFMetadataId>();
  layout.template_iri = row["template_iri"].text();
  layout.metadata = row["metadata"].json();
  layout.remember_stored(row);
  return layout;
}

std::optional<StepMetadata> read_step_metadata(const io::Result& result) {
  if (result.empty()) return std::nullopt;
  return read_step_layout(result[0]);
}

}  // namespace

WFMetadata insert(io::Connection& db, WFMetadata layout) {
  layout.id = db.execute(
                    "INSERT INTO workflow_wfmetadata (template_iri, wf_modified, metadata)"
                    " VALUES ($1, $2, $3) RETURNING id",
                    {layout.template_iri, layout.wf_modified, io::Param::json(layout.metadata)})
                  .scalar()
                  .id<WFMetadataId>();
  return layout;
}

std::optional<WFMetadata> find_wf_metadata(io::Connection& db, WFMetadataId id) {
  return read_wf_metadata(db.execute(std::string(kSelectWorkflow) + "WHERE id = $1", {id}));
}

std::optional<WFMetadata> find_wf_metadata(io::Connection& db, std::string_view template_iri,
                                           base::Time wf_modified) {
  return read_wf_metadata(
      db.execute(std::string(kSelectWorkflow) + "WHERE template_iri = $1 AND wf_modified = $2",
                 {template_iri, wf_modified}));
}

io::Param StepMetadata::field_value(std::size_t field) const {
  switch (static_cast<StepMetadataField>(field)) {
    case StepMetadataField::wf_metadata: return wf_metadata;
    case StepMetadataField::template_iri: return template_iri;
    case StepMetadataField::metadata: return io::Param::json(metadata);
  }
  return std::nullopt;
}

StepMetadata insert(io::Connection& db, StepMetadata layout) {
  Write write = layout.prepare_insert();
  write.statement.sql += " RETURNING id";
  layout.id = db.execute(write.statement).scalar().id<StepMetadataId>();
  layout.mark_inserted(write);
  return layout;
}

std::optional<StepMetadata> find_step_metadata(io::Connection& db, StepMetadataId id) {
  return read_step_metadata(db.execute(std::string(kSelectStep) + "WHERE id = $1", {id}));
}

std::vector<StepMetadata> find_step_metadata(io::Connection& db,
                                             const std::vector<StepMetadataId>& ids) {
  std::vector<io::Param> wanted(ids.begin(), ids.end());
  std::vector<StepMetadata> found;
  for (const io::Row& row :
       db.execute(std::string(kSelectStep) + "WHERE id = ANY ($1::bigint[])", {wanted})) {
    found.push_back(read_step_layout(row));
  }
  return found;
}

std::optional<StepMetadata> find_step_metadata(io::Connection& db, WFMetadataId wf_metadata,
                                               std::string_view template_iri) {
  return read_step_metadata(
      db.execute(std::string(kSelectStep) + "WHERE wf_metadata_id = $1 AND template_iri = $2",
                 {wf_metadata, template_iri}));
}

}  // namespace workflow::models
