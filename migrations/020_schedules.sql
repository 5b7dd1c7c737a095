-- The periodic scheduler's records. A periodic task fires its task on either a crontab schedule
-- or an interval schedule; schedules are shared by every periodic task that names them.
CREATE TABLE IF NOT EXISTS voskel_crontab_schedule (
  id bigserial PRIMARY KEY,
  minute text NOT NULL DEFAULT '*',
  hour text NOT NULL DEFAULT '*',
  day_of_week text NOT NULL DEFAULT '*',
  day_of_month text NOT NULL DEFAULT '*',
  month_of_year text NOT NULL DEFAULT '*',
  timezone text NOT NULL DEFAULT 'UTC'
);

CREATE TABLE IF NOT EXISTS voskel_interval_schedule (
  id bigserial PRIMARY KEY,
  every bigint NOT NULL CHECK (every > 0),
  period text NOT NULL CHECK (period IN ('days', 'hours', 'minutes', 'seconds', 'microseconds'))
);

CREATE TABLE IF NOT EXISTS voskel_periodic_task (
  id bigserial PRIMARY KEY,
  name text NOT NULL UNIQUE,
  task text NOT NULL,
  -- JSON texts: a list and a map.
  args text NOT NULL DEFAULT '[]',
  kwargs text NOT NULL DEFAULT '{}',
  enabled boolean NOT NULL DEFAULT true,
  -- The last due time that a beat process claimed and fired; NULL before the first.
  last_run_at timestamptz,
  total_run_count bigint NOT NULL DEFAULT 0,
  crontab_id bigint REFERENCES voskel_crontab_schedule (id) ON DELETE CASCADE,
  interval_id bigint REFERENCES voskel_interval_schedule (id) ON DELETE CASCADE,
  description text NOT NULL DEFAULT '',
  date_changed timestamptz NOT NULL DEFAULT now(),
  created timestamptz NOT NULL DEFAULT now(),
  CHECK ((crontab_id IS NULL) <> (interval_id IS NULL))
);
