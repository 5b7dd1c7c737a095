-- The rules engine: copies of the platform's actors and teams, event rules, notifications, delivery
-- channels and the pending records of failed rule actions.
--
-- Deleting a rule deletes its child rules and their pending actions; deleting an actor deletes the
-- notifications addressed to it and its team memberships; deleting a team deletes only its
-- memberships and its notification pairs.

CREATE TABLE rules_engine_actor (
  uuid varchar(100) PRIMARY KEY,
  metadata json DEFAULT '{}',
  preferences json DEFAULT '{}'
);

CREATE TABLE rules_engine_team (
  uuid varchar(100) PRIMARY KEY,
  metadata json DEFAULT '{}'
);

CREATE TABLE rules_engine_team_users (
  team_id varchar(100) NOT NULL REFERENCES rules_engine_team (uuid) ON DELETE CASCADE,
  actor_id varchar(100) NOT NULL REFERENCES rules_engine_actor (uuid) ON DELETE CASCADE,
  PRIMARY KEY (team_id, actor_id)
);

-- A top-level rule with an expiry may keep a waiting run: its actions name the run and the step to
-- resume, and each awaited item is a child rule.
CREATE TABLE rules_engine_rule (
  uuid uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  name varchar(255) NOT NULL UNIQUE,
  entity_type varchar(255) NOT NULL,
  event_type varchar(255) NOT NULL,
  trigger_condition json DEFAULT '{}',
  actions json DEFAULT '[]',
  is_system boolean NOT NULL DEFAULT false,
  is_active boolean NOT NULL DEFAULT true,
  priority smallint NOT NULL DEFAULT 10 CHECK (priority >= 0),
  event_source varchar(255) NOT NULL,
  source varchar(255),
  channel_preference_field varchar(255),
  visible boolean NOT NULL DEFAULT true,
  parent_rule_id uuid REFERENCES rules_engine_rule (uuid) ON DELETE CASCADE,
  workflow_id bigint REFERENCES workflow_workflow (id) ON DELETE CASCADE,
  category varchar(255) NOT NULL DEFAULT 'generic',
  expiry timestamptz,
  entity_id varchar(255)
);

-- An in-application notification about a record, for one actor or for teams.
CREATE TABLE rules_engine_sandrel (
  uuid uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  content varchar(4096) NOT NULL,
  footer json DEFAULT '[]',
  entity_type varchar(255) NOT NULL,
  event_type varchar(255) NOT NULL,
  entity_id varchar(255) NOT NULL,
  read boolean NOT NULL DEFAULT false,
  dismissible boolean NOT NULL DEFAULT false,
  created_on timestamptz NOT NULL DEFAULT now(),
  user_id varchar(100) REFERENCES rules_engine_actor (uuid) ON DELETE CASCADE,
  roles json DEFAULT '[]'
);

CREATE TABLE rules_engine_sandrel_teams (
  sandrel_id uuid NOT NULL REFERENCES rules_engine_sandrel (uuid) ON DELETE CASCADE,
  team_id varchar(100) NOT NULL REFERENCES rules_engine_team (uuid) ON DELETE CASCADE,
  PRIMARY KEY (sandrel_id, team_id)
);

CREATE TABLE rules_engine_channel (
  uuid uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  type varchar(255) NOT NULL,
  name varchar(255) NOT NULL UNIQUE,
  description varchar(1024),
  config json DEFAULT '{}',
  is_active boolean NOT NULL DEFAULT true,
  default_params json DEFAULT '{}'
);

-- A rule action that failed, kept so that it can be retried.
CREATE TABLE rules_engine_pendingactions (
  uuid uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  rule_id uuid REFERENCES rules_engine_rule (uuid) ON DELETE CASCADE,
  action_type varchar(255) NOT NULL,
  -- A channel's uuid as a plain value: the channel may be gone.
  channel_uuid uuid,
  created_on timestamptz NOT NULL DEFAULT now(),
  entity_type varchar(255) NOT NULL,
  event_type varchar(255) NOT NULL,
  entity_ids json DEFAULT '[]',
  metadata json DEFAULT '{}',
  error_message varchar(4096) NOT NULL,
  modified_on timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX rules_engine_team_users_actor_id ON rules_engine_team_users (actor_id);
CREATE INDEX rules_engine_rule_parent_rule_id ON rules_engine_rule (parent_rule_id);
CREATE INDEX rules_engine_rule_workflow_id ON rules_engine_rule (workflow_id);
CREATE INDEX rules_engine_rule_event ON rules_engine_rule (entity_type, event_type, priority);
CREATE INDEX rules_engine_rule_expiry ON rules_engine_rule (expiry) WHERE parent_rule_id IS NULL;
CREATE INDEX rules_engine_sandrel_user_id ON rules_engine_sandrel (user_id);
CREATE INDEX rules_engine_sandrel_teams_team_id ON rules_engine_sandrel_teams (team_id);
CREATE INDEX rules_engine_pendingactions_rule_id ON rules_engine_pendingactions (rule_id);
