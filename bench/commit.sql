-- One commit of one row, the unit that a run's commits are weighed against; :row names a run.
UPDATE workflow_workflow SET modified = now() WHERE id = :row;
