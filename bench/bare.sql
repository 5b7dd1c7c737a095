-- The least that a ten-step run must store, on tables of nothing more than that (made by
-- scripts/bench in the floor's database): the run with its ten steps in one commit, ten commits
-- that each finish a step, start the next and save the environment, and one that ends the run.
SELECT nextval('run_id_seq') AS run, nextval('step_id_seq') AS s1, nextval('step_id_seq') AS s2, nextval('step_id_seq') AS s3, nextval('step_id_seq') AS s4, nextval('step_id_seq') AS s5, nextval('step_id_seq') AS s6, nextval('step_id_seq') AS s7, nextval('step_id_seq') AS s8, nextval('step_id_seq') AS s9, nextval('step_id_seq') AS s10 \gset
BEGIN;
INSERT INTO run (id, task_id, status, env, modified) VALUES (:run, 'bare-' || :run, 'active', '{"vars": {}}', now());
INSERT INTO step (id, run, pos, status, args, modified) VALUES
  (:s1, :run, 1, 'incipient', '{"name": "n", "value": "{{ (vars.n or 0) + 1 }}"}', now()),
  (:s2, :run, 2, 'incipient', '{"name": "n", "value": "{{ (vars.n or 0) + 1 }}"}', now()),
  (:s3, :run, 3, 'incipient', '{"name": "n", "value": "{{ (vars.n or 0) + 1 }}"}', now()),
  (:s4, :run, 4, 'incipient', '{"name": "n", "value": "{{ (vars.n or 0) + 1 }}"}', now()),
  (:s5, :run, 5, 'incipient', '{"name": "n", "value": "{{ (vars.n or 0) + 1 }}"}', now()),
  (:s6, :run, 6, 'incipient', '{"name": "n", "value": "{{ (vars.n or 0) + 1 }}"}', now()),
  (:s7, :run, 7, 'incipient', '{"name": "n", "value": "{{ (vars.n or 0) + 1 }}"}', now()),
  (:s8, :run, 8, 'incipient', '{"name": "n", "value": "{{ (vars.n or 0) + 1 }}"}', now()),
  (:s9, :run, 9, 'incipient', '{"name": "n", "value": "{{ (vars.n or 0) + 1 }}"}', now()),
  (:s10, :run, 10, 'incipient', '{"name": "n", "value": "{{ (vars.n or 0) + 1 }}"}', now());
COMMIT;
BEGIN;
UPDATE step SET status = 'active', modified = now() WHERE id = :s1;
UPDATE run SET env = '{"vars": {"n": 0}}', modified = now() WHERE id = :run;
COMMIT;
BEGIN;
UPDATE step SET status = 'finished', result = '{"n": 1}', modified = now() WHERE id = :s1;
UPDATE step SET status = 'active', modified = now() WHERE id = :s2;
UPDATE run SET env = '{"vars": {"n": 1}}', modified = now() WHERE id = :run;
COMMIT;
BEGIN;
UPDATE step SET status = 'finished', result = '{"n": 2}', modified = now() WHERE id = :s2;
UPDATE step SET status = 'active', modified = now() WHERE id = :s3;
UPDATE run SET env = '{"vars": {"n": 2}}', modified = now() WHERE id = :run;
COMMIT;
BEGIN;
UPDATE step SET status = 'finished', result = '{"n": 3}', modified = now() WHERE id = :s3;
UPDATE step SET status = 'active', modified = now() WHERE id = :s4;
UPDATE run SET env = '{"vars": {"n": 3}}', modified = now() WHERE id = :run;
COMMIT;
BEGIN;
UPDATE step SET status = 'finished', result = '{"n": 4}', modified = now() WHERE id = :s4;
UPDATE step SET status = 'active', modified = now() WHERE id = :s5;
UPDATE run SET env = '{"vars": {"n": 4}}', modified = now() WHERE id = :run;
COMMIT;
BEGIN;
UPDATE step SET status = 'finished', result = '{"n": 5}', modified = now() WHERE id = :s5;
UPDATE step SET status = 'active', modified = now() WHERE id = :s6;
UPDATE run SET env = '{"vars": {"n": 5}}', modified = now() WHERE id = :run;
COMMIT;
BEGIN;
UPDATE step SET status = 'finished', result = '{"n": 6}', modified = now() WHERE id = :s6;
UPDATE step SET status = 'active', modified = now() WHERE id = :s7;
UPDATE run SET env = '{"vars": {"n": 6}}', modified = now() WHERE id = :run;
COMMIT;
BEGIN;
UPDATE step SET status = 'finished', result = '{"n": 7}', modified = now() WHERE id = :s7;
UPDATE step SET status = 'active', modified = now() WHERE id = :s8;
UPDATE run SET env = '{"vars": {"n": 7}}', modified = now() WHERE id = :run;
COMMIT;
BEGIN;
UPDATE step SET status = 'finished', result = '{"n": 8}', modified = now() WHERE id = :s8;
UPDATE step SET status = 'active', modified = now() WHERE id = :s9;
UPDATE run SET env = '{"vars": {"n": 8}}', modified = now() WHERE id = :run;
COMMIT;
BEGIN;
UPDATE step SET status = 'finished', result = '{"n": 9}', modified = now() WHERE id = :s9;
UPDATE step SET status = 'active', modified = now() WHERE id = :s10;
UPDATE run SET env = '{"vars": {"n": 9}}', modified = now() WHERE id = :run;
COMMIT;
BEGIN;
UPDATE step SET status = 'finished', result = '{"n": 10}', modified = now() WHERE id = :s10;
UPDATE run SET status = 'finished', env = '{"vars": {"n": 10}}', modified = now() WHERE id = :run;
COMMIT;
