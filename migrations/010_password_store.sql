-- Secrets that playbooks and settings keep by name, such as the password of a mail account. A
-- value is sealed under the service's secret key and never stored in the clear.
CREATE TABLE password_store (
  id bigserial PRIMARY KEY,
  name text NOT NULL,
  sealed_value text NOT NULL,
  created timestamptz NOT NULL DEFAULT now(),
  modified timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT password_store_name UNIQUE (name)
);
