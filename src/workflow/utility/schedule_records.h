#pragma once

#include "base/value.h"
#include "io/postgres.h"

namespace workflow::utility {

// The crontab schedule that `schedule` describes, found or made: its row as a map. Fields not
// given are minute "0" and "*" for the others, so an empty map is once an hour at minute 0. A true
// "timezone" names the zone (and is taken out of `schedule`); a missing or false one leaves UTC.
// "type" is taken out and ignored. Throws UnknownTimeZoneError for a zone that the time-zone
// database lacks, FieldError for an entry that names no field, ValueError for a malformed field.
base::Value create_cron_schedule(io::Connection& db, base::Map& schedule);

// The interval schedule of `schedule`'s "every" and "period", found or made: its row as a map.
// ValueError with an empty text for a false "every", and "Invalid period type given for
// schedules" for a period other than "microseconds", "seconds", "minutes", "hours" or "days".
base::Value create_interval_schedule(io::Connection& db, const base::Map& schedule);

}  // namespace workflow::utility
