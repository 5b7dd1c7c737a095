-- Runs of playbooks and their steps.
--
-- JSON columns are json, not jsonb: json keeps the keys in the order in which they were written,
-- which results and environments show. A filter casts to jsonb where it needs to.
--
-- Deleting a run deletes its steps, their loop iterations, its pending inputs and its child runs;
-- deleting layout metadata never deletes a run.

-- The layout of one version of a playbook (its routes, groups and trigger step type), shared by
-- every run of that version.
CREATE TABLE workflow_wfmetadata (
  id bigserial PRIMARY KEY,
  template_iri text NOT NULL,
  wf_modified timestamptz NOT NULL,
  metadata json NOT NULL DEFAULT '{}',
  CONSTRAINT workflow_wfmetadata_version UNIQUE (template_iri, wf_modified)
);

-- The layout of one step of a playbook version: its place on the canvas and its step type.
CREATE TABLE workflow_stepmetadata (
  id bigserial PRIMARY KEY,
  wf_metadata_id bigint NOT NULL REFERENCES workflow_wfmetadata (id) ON DELETE CASCADE,
  template_iri text NOT NULL,
  metadata json NOT NULL DEFAULT '{}',
  CONSTRAINT workflow_stepmetadata_step UNIQUE (wf_metadata_id, template_iri)
);

-- One run of a playbook. A larger id is a newer run.
CREATE TABLE workflow_workflow (
  id bigserial PRIMARY KEY,
  name text NOT NULL DEFAULT '',
  template_iri text,
  status text NOT NULL DEFAULT 'incipient',
  env json NOT NULL DEFAULT '{}',
  args json NOT NULL DEFAULT '{}',
  result json NOT NULL DEFAULT '{}',
  -- The task that evaluates the run now. Every run that a task evaluates inline shares its id.
  task_id text,
  priority integer,
  debug boolean NOT NULL DEFAULT false,
  -- Tags joined by ",", with markers such as "#async_quenta" appended.
  tags text NOT NULL DEFAULT '',
  owners text[] NOT NULL DEFAULT '{}',
  records text[] NOT NULL DEFAULT '{}',
  "user" text,
  peer_details json NOT NULL DEFAULT '{}',
  parent_wf_id bigint REFERENCES workflow_workflow (id) ON DELETE CASCADE,
  -- The step of the parent run that called this run; its foreign key follows workflow_step.
  parent_id bigint,
  metadata_id bigint REFERENCES workflow_wfmetadata (id) ON DELETE SET NULL,
  _graph json NOT NULL DEFAULT '{}',
  created timestamptz NOT NULL DEFAULT now(),
  modified timestamptz NOT NULL DEFAULT now()
);

-- One step of a run, or one iteration of a loop step: an iteration has the loop step as its
-- parent and no run.
CREATE TABLE workflow_step (
  id bigserial PRIMARY KEY,
  workflow_id bigint REFERENCES workflow_workflow (id) ON DELETE CASCADE,
  name text NOT NULL DEFAULT '',
  func text NOT NULL DEFAULT '',
  args json NOT NULL DEFAULT '{}',
  input json NOT NULL DEFAULT '{}',
  result json NOT NULL DEFAULT '{}',
  data json NOT NULL DEFAULT '{}',
  status text NOT NULL DEFAULT 'incipient',
  initial boolean NOT NULL DEFAULT false,
  parent_id bigint REFERENCES workflow_step (id) ON DELETE CASCADE,
  template_iri text,
  metadata_id bigint REFERENCES workflow_stepmetadata (id) ON DELETE SET NULL,
  task_id text,
  started timestamptz,
  completed timestamptz,
  created timestamptz NOT NULL DEFAULT now(),
  modified timestamptz NOT NULL DEFAULT now()
);

ALTER TABLE workflow_workflow
  ADD CONSTRAINT workflow_workflow_parent_id_fkey
  FOREIGN KEY (parent_id) REFERENCES workflow_step (id) ON DELETE CASCADE;

-- The routes of a run: from_step leads to to_step. A step's dependencies are the rows that lead to
-- it.
CREATE TABLE workflow_step_next_steps (
  from_step_id bigint NOT NULL REFERENCES workflow_step (id) ON DELETE CASCADE,
  to_step_id bigint NOT NULL REFERENCES workflow_step (id) ON DELETE CASCADE,
  PRIMARY KEY (from_step_id, to_step_id)
);

-- A manual input or approval that a run waits for.
CREATE TABLE workflow_workflowinput (
  id bigserial PRIMARY KEY,
  workflow_id bigint NOT NULL REFERENCES workflow_workflow (id) ON DELETE CASCADE,
  record text NOT NULL DEFAULT '',
  type text NOT NULL DEFAULT '',
  input json NOT NULL DEFAULT '{}',
  -- Owner IRIs; none for a public input.
  owners text[] NOT NULL DEFAULT '{}',
  owner_details json NOT NULL DEFAULT '{}',
  assignment_type text NOT NULL DEFAULT 'none',
  response_mapping json NOT NULL DEFAULT '{}',
  unauthenticated_input boolean NOT NULL DEFAULT false,
  step_id bigint,
  -- When the input expires, if ever, and what to do then.
  timeout timestamptz,
  timeout_details json,
  agent_id text,
  external_channel_list json,
  inline_channel_list json,
  is_approval boolean NOT NULL DEFAULT false,
  created timestamptz NOT NULL DEFAULT now(),
  modified timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX workflow_workflow_task_id ON workflow_workflow (task_id);
CREATE INDEX workflow_workflow_status ON workflow_workflow (status);
CREATE INDEX workflow_workflow_parent_wf_id ON workflow_workflow (parent_wf_id);
CREATE INDEX workflow_workflow_parent_id ON workflow_workflow (parent_id);
CREATE INDEX workflow_workflow_template_iri ON workflow_workflow (template_iri);
CREATE INDEX workflow_workflow_modified ON workflow_workflow (modified);
CREATE INDEX workflow_workflow_metadata_id ON workflow_workflow (metadata_id);

CREATE INDEX workflow_step_workflow_id ON workflow_step (workflow_id);
CREATE INDEX workflow_step_parent_id ON workflow_step (parent_id);
CREATE INDEX workflow_step_status ON workflow_step (status);
CREATE INDEX workflow_step_task_id ON workflow_step (task_id);
CREATE INDEX workflow_step_template_iri ON workflow_step (template_iri);
CREATE INDEX workflow_step_metadata_id ON workflow_step (metadata_id);
CREATE INDEX workflow_step_next_steps_to_step_id ON workflow_step_next_steps (to_step_id);

CREATE INDEX workflow_workflowinput_workflow_id ON workflow_workflowinput (workflow_id);
CREATE INDEX workflow_workflowinput_timeout ON workflow_workflowinput (timeout);

-- The check that opens every commit of a run family's evaluator: it locks the family's runs, so
-- that a stop that comes later waits for the commit, and refuses the commit with SQLSTATE BRS01 when
-- one of them is gone or terminated, so that the evaluator writes nothing more for it.
CREATE FUNCTION workflow_family_check(runs bigint[]) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  stopped bigint;
BEGIN
  PERFORM 1 FROM workflow_workflow WHERE id = ANY (runs) ORDER BY id FOR NO KEY UPDATE;
  SELECT wanted INTO stopped
    FROM unnest(runs) AS wanted
    LEFT JOIN workflow_workflow ON workflow_workflow.id = wanted
   WHERE workflow_workflow.id IS NULL OR workflow_workflow.status = 'terminated'
   LIMIT 1;
  IF stopped IS NOT NULL THEN
    RAISE EXCEPTION 'run % was stopped', stopped USING ERRCODE = 'BRS01';
  END IF;
END;
$$;
