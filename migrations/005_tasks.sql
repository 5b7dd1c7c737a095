-- What the run tasks remember of each message that they were delivered: the run that the message
-- made or continues, and whether its execution came to an end. A message that is delivered again
-- finds its run here instead of making a second one, and one that comes again after its worker
-- died finds that its execution was cut short and has to be completed.
CREATE TABLE workflow_task_message (
  message_id text PRIMARY KEY,
  run_id bigint NOT NULL REFERENCES workflow_workflow (id) ON DELETE CASCADE,
  finished boolean NOT NULL DEFAULT false,
  created timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX workflow_task_message_run_id ON workflow_task_message (run_id);
