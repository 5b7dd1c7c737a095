#pragma once

#include <cstdint>

#include "base/time.h"
#include "base/value.h"
#include "io/postgres.h"

namespace rules_engine::models {

// How long in-app notifications and the failure logs of pending notifications are kept when the
// clean-up is not told.
inline constexpr std::int64_t kDefaultRetentionDays = 30;

// Deletes the in-app notifications created more than `data`'s "days" (a whole number of at least
// 1; kDefaultRetentionDays when absent) before `now`. Gives how many went. Throws TypeError for
// `data` that is no map and ValueError for any other "days": a clean-up never deletes everything
// for want of an age.
std::int64_t clean_sandrels(io::Connection& db, const base::Value& data, base::Time now);

// The same for the pending notifications, the failed actions kept for another try, by the time of
// their last failure.
std::int64_t clean_pending_notification_failure_logs(io::Connection& db, const base::Value& data,
                                                     base::Time now);

}  // namespace rules_engine::models
