-- Rules for one record (entity_id) are looked up by that record, so that however many rules wait
-- on other records, an event reads only its own; rules for any record have an index of their own.
CREATE INDEX rules_engine_rule_record ON rules_engine_rule (entity_type, event_type, entity_id)
  WHERE is_active AND coalesce(entity_id, '') <> '';
CREATE INDEX rules_engine_rule_any_record ON rules_engine_rule (entity_type, event_type, priority)
  WHERE is_active AND coalesce(entity_id, '') = '';
