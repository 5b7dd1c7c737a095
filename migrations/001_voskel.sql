-- The task queue's outbox: messages that wait for a commit or for their due time. A row is
-- deleted once its message is published.
CREATE TABLE IF NOT EXISTS voskel_outbox (
  id text PRIMARY KEY,
  exchange text NOT NULL,
  routing_key text NOT NULL,
  body text NOT NULL,
  priority smallint,
  message_id text NOT NULL,
  -- NULL for at once: published after the commit, or swept up when that did not happen.
  due timestamptz,
  created timestamptz NOT NULL DEFAULT clock_timestamp()
);

CREATE INDEX IF NOT EXISTS voskel_outbox_due ON voskel_outbox (due) WHERE due IS NOT NULL;
CREATE INDEX IF NOT EXISTS voskel_outbox_left_behind ON voskel_outbox (created) WHERE due IS NULL;
