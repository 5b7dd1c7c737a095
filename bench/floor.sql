-- What a ten-step run must store, and nothing more: the run with its steps and routes in one
-- commit, one commit per step that finishes it, starts the next and saves the environment, and
-- one that ends the run. pgbench runs it as one transaction of its count; see scripts/bench.
SELECT nextval('workflow_workflow_id_seq') AS run, nextval('workflow_step_id_seq') AS s1, nextval('workflow_step_id_seq') AS s2, nextval('workflow_step_id_seq') AS s3, nextval('workflow_step_id_seq') AS s4, nextval('workflow_step_id_seq') AS s5, nextval('workflow_step_id_seq') AS s6, nextval('workflow_step_id_seq') AS s7, nextval('workflow_step_id_seq') AS s8, nextval('workflow_step_id_seq') AS s9, nextval('workflow_step_id_seq') AS s10 \gset
BEGIN;
INSERT INTO workflow_workflow (id, name, template_iri, status, env, task_id, owners)
  VALUES (:run, 'floor', '/api/3/workflows/floor', 'active', '{"vars": {}}', 'floor-' || :run, '{public}');
INSERT INTO workflow_step (id, workflow_id, name, func, args, template_iri, task_id) VALUES
  (:s1, :run, 'step 1', 'set', '{"name": "n", "value": "{{ (vars.n or 0) + 1 }}"}', '/s/1', 'floor-' || :run),
  (:s2, :run, 'step 2', 'set', '{"name": "n", "value": "{{ (vars.n or 0) + 1 }}"}', '/s/2', 'floor-' || :run),
  (:s3, :run, 'step 3', 'set', '{"name": "n", "value": "{{ (vars.n or 0) + 1 }}"}', '/s/3', 'floor-' || :run),
  (:s4, :run, 'step 4', 'set', '{"name": "n", "value": "{{ (vars.n or 0) + 1 }}"}', '/s/4', 'floor-' || :run),
  (:s5, :run, 'step 5', 'set', '{"name": "n", "value": "{{ (vars.n or 0) + 1 }}"}', '/s/5', 'floor-' || :run),
  (:s6, :run, 'step 6', 'set', '{"name": "n", "value": "{{ (vars.n or 0) + 1 }}"}', '/s/6', 'floor-' || :run),
  (:s7, :run, 'step 7', 'set', '{"name": "n", "value": "{{ (vars.n or 0) + 1 }}"}', '/s/7', 'floor-' || :run),
  (:s8, :run, 'step 8', 'set', '{"name": "n", "value": "{{ (vars.n or 0) + 1 }}"}', '/s/8', 'floor-' || :run),
  (:s9, :run, 'step 9', 'set', '{"name": "n", "value": "{{ (vars.n or 0) + 1 }}"}', '/s/9', 'floor-' || :run),
  (:s10, :run, 'step 10', 'set', '{"name": "n", "value": "{{ (vars.n or 0) + 1 }}"}', '/s/10', 'floor-' || :run);
INSERT INTO workflow_step_next_steps (from_step_id, to_step_id) VALUES (:s1, :s2), (:s2, :s3), (:s3, :s4), (:s4, :s5), (:s5, :s6), (:s6, :s7), (:s7, :s8), (:s8, :s9), (:s9, :s10);
COMMIT;
BEGIN;
UPDATE workflow_step SET status = 'active', started = now(), modified = now() WHERE id = :s1;
UPDATE workflow_workflow SET env = '{"vars": {"n": 0}}', modified = now() WHERE id = :run;
COMMIT;
BEGIN;
UPDATE workflow_step SET status = 'finished', result = '{"n": 1}', completed = now(), modified = now() WHERE id = :s1;
UPDATE workflow_step SET status = 'active', started = now(), modified = now() WHERE id = :s2;
UPDATE workflow_workflow SET env = '{"vars": {"n": 1}}', modified = now() WHERE id = :run;
COMMIT;
BEGIN;
UPDATE workflow_step SET status = 'finished', result = '{"n": 2}', completed = now(), modified = now() WHERE id = :s2;
UPDATE workflow_step SET status = 'active', started = now(), modified = now() WHERE id = :s3;
UPDATE workflow_workflow SET env = '{"vars": {"n": 2}}', modified = now() WHERE id = :run;
COMMIT;
BEGIN;
UPDATE workflow_step SET status = 'finished', result = '{"n": 3}', completed = now(), modified = now() WHERE id = :s3;
UPDATE workflow_step SET status = 'active', started = now(), modified = now() WHERE id = :s4;
UPDATE workflow_workflow SET env = '{"vars": {"n": 3}}', modified = now() WHERE id = :run;
COMMIT;
BEGIN;
UPDATE workflow_step SET status = 'finished', result = '{"n": 4}', completed = now(), modified = now() WHERE id = :s4;
UPDATE workflow_step SET status = 'active', started = now(), modified = now() WHERE id = :s5;
UPDATE workflow_workflow SET env = '{"vars": {"n": 4}}', modified = now() WHERE id = :run;
COMMIT;
BEGIN;
UPDATE workflow_step SET status = 'finished', result = '{"n": 5}', completed = now(), modified = now() WHERE id = :s5;
UPDATE workflow_step SET status = 'active', started = now(), modified = now() WHERE id = :s6;
UPDATE workflow_workflow SET env = '{"vars": {"n": 5}}', modified = now() WHERE id = :run;
COMMIT;
BEGIN;
UPDATE workflow_step SET status = 'finished', result = '{"n": 6}', completed = now(), modified = now() WHERE id = :s6;
UPDATE workflow_step SET status = 'active', started = now(), modified = now() WHERE id = :s7;
UPDATE workflow_workflow SET env = '{"vars": {"n": 6}}', modified = now() WHERE id = :run;
COMMIT;
BEGIN;
UPDATE workflow_step SET status = 'finished', result = '{"n": 7}', completed = now(), modified = now() WHERE id = :s7;
UPDATE workflow_step SET status = 'active', started = now(), modified = now() WHERE id = :s8;
UPDATE workflow_workflow SET env = '{"vars": {"n": 7}}', modified = now() WHERE id = :run;
COMMIT;
BEGIN;
UPDATE workflow_step SET status = 'finished', result = '{"n": 8}', completed = now(), modified = now() WHERE id = :s8;
UPDATE workflow_step SET status = 'active', started = now(), modified = now() WHERE id = :s9;
UPDATE workflow_workflow SET env = '{"vars": {"n": 8}}', modified = now() WHERE id = :run;
COMMIT;
BEGIN;
UPDATE workflow_step SET status = 'finished', result = '{"n": 9}', completed = now(), modified = now() WHERE id = :s9;
UPDATE workflow_step SET status = 'active', started = now(), modified = now() WHERE id = :s10;
UPDATE workflow_workflow SET env = '{"vars": {"n": 9}}', modified = now() WHERE id = :run;
COMMIT;
BEGIN;
UPDATE workflow_step SET status = 'finished', result = '{"n": 10}', completed = now(), modified = now() WHERE id = :s10;
UPDATE workflow_workflow SET status = 'finished', env = '{"vars": {"n": 10}}', result = '{"n": 10}', modified = now() WHERE id = :run;
COMMIT;
