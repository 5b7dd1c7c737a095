-- The check that opens every commit of a run family's evaluator, as before, in one statement that
-- locks the family's runs and reads their status by their key; the runs that went missing are
-- looked for only when some did.
CREATE OR REPLACE FUNCTION workflow_family_check(runs bigint[]) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  held bigint;
  stopped bigint;
BEGIN
  SELECT count(*), min(id) FILTER (WHERE status = 'terminated') INTO held, stopped
    FROM (SELECT id, status FROM workflow_workflow WHERE id = ANY (runs) ORDER BY id
          FOR NO KEY UPDATE) AS family;
  IF stopped IS NULL AND held < cardinality(runs) THEN
    SELECT wanted INTO stopped
      FROM unnest(runs) AS wanted
     WHERE NOT EXISTS (SELECT FROM workflow_workflow WHERE id = wanted)
     LIMIT 1;
  END IF;
  IF stopped IS NOT NULL THEN
    RAISE EXCEPTION 'run % was stopped', stopped USING ERRCODE = 'BRS01';
  END IF;
END;
$$;
