-- Whether everyone may see a run, kept with the run: the lists count the public runs from an index
-- and test the owners of the others only.
ALTER TABLE workflow_workflow
  ADD COLUMN is_public boolean GENERATED ALWAYS AS ('public' = ANY (owners)) STORED;
DROP INDEX workflow_workflow_status;
CREATE INDEX workflow_workflow_status ON workflow_workflow (status, is_public);
DROP INDEX workflow_workflow_template_iri;
CREATE INDEX workflow_workflow_template_iri ON workflow_workflow (template_iri, is_public);
