-- The priority of the task that a periodic task fires; none for the queue's default.
ALTER TABLE voskel_periodic_task ADD COLUMN IF NOT EXISTS priority integer;
