-- Global variables: named texts that every playbook's templates can read. A value may itself be a
-- template, rendered where it is read.
CREATE TABLE dynamic_variable (
  id bigserial PRIMARY KEY,
  name text NOT NULL,
  value text NOT NULL DEFAULT '',
  CONSTRAINT dynamic_variable_name UNIQUE (name)
);
