#pragma once

#include <string>

#include "base/settings.h"
#include "base/value.h"
#include "io/postgres.h"

// How scheduled playbooks and their crontab and interval schedules read in the API.
namespace workflow::views {

// The columns of a periodic task with its schedule, over voskel_periodic_task AS t joined to its
// crontab (c) and interval (i); rows of this select are what schedule_of() reads.
inline constexpr std::string_view kScheduleSelect =
    "SELECT t.id, t.name, t.task, t.description, t.args, t.kwargs, t.enabled, t.priority,"
    " t.last_run_at, t.total_run_count, t.date_changed, c.id AS c_id, c.minute, c.hour,"
    " c.day_of_week, c.day_of_month, c.month_of_year, c.timezone, i.id AS i_id, i.every,"
    " i.period FROM voskel_periodic_task AS t"
    " LEFT JOIN voskel_crontab_schedule AS c ON c.id = t.crontab_id"
    " LEFT JOIN voskel_interval_schedule AS i ON i.id = t.interval_id";

// A periodic task as clients see it: its id sealed (utility::encrypt), "kwargs" and "args" as the
// parsed JSON (a stored text that is no JSON object shows as {}), "crontab" and "interval" as
// their records or null.
base::Value schedule_of(const base::Settings& settings, const io::Row& row);

// The stored text of schedule keywords: JSON with a blank after every comma and colon, every
// character beyond ASCII as a \u escape, members in their order. The list filters search this
// text for pieces written the same way.
std::string keywords_text(const base::Value& keywords);

}  // namespace workflow::views
