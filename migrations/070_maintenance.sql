-- The maintenance jobs select by age: runs by their creation time, in-app notifications by theirs
-- and pending notifications by their last failure.
CREATE INDEX IF NOT EXISTS workflow_workflow_created ON workflow_workflow (created);
CREATE INDEX IF NOT EXISTS rules_engine_sandrel_created_on ON rules_engine_sandrel (created_on);
CREATE INDEX IF NOT EXISTS rules_engine_pendingactions_modified_on
  ON rules_engine_pendingactions (modified_on);
