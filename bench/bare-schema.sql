-- The tables of bench/bare.sql: a run and its steps, each with the one index that finds them.
DROP TABLE IF EXISTS step, run;
CREATE TABLE run (id bigserial PRIMARY KEY, task_id text, status text, env json,
                  modified timestamptz);
CREATE INDEX run_task_id ON run (task_id);
CREATE TABLE step (id bigserial PRIMARY KEY, run bigint REFERENCES run, pos int, status text,
                   args json, result json, modified timestamptz);
CREATE INDEX step_run ON step (run);
