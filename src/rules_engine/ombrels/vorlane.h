#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/value.h"
#include "rules_engine/ombrels/ombrel.h"

namespace rules_engine::ombrels {

// Moves records into a queue ("sub_action" "set", action "queue" the queue's uuid) and picks
// their assignee, or takes them out of their queue ("clear"). Writes the records in bulk, 200 per
// request, grouped by record type.
//
// The assignee comes from the queue's "assignmentMethod": its "leader", or round robin over its
// "members" who have no leave now (and with "requireShift", who are on a shift running now). When
// that gives nobody, "secondaryOption" names the fallback: "shift_lead" or "queue_lead". The
// rotation is one counter per queue in the shared cache, so all workers continue one rotation.
//
// Look-ups are cached: queue settings, queues and shifts for a day, leave for an hour.
class VorlaneHandler : public Ombrel {
 public:
  using Ombrel::Ombrel;

  static constexpr std::size_t kBatchSize = 200;

  void handle(Vessard& data) override;

  // (update body or null, record type). A null body leaves the record alone.
  using Payload = std::pair<base::Value, std::string>;
  Payload prepare_clear_payload(const base::Value& record, const base::Value& action);
  Payload prepare_update_payload(const base::Value& record, const base::Value& action);

  // The member whose turn it is, or null when nobody is eligible; draws the counter only then.
  base::Value next_round_robin_assignee(const base::Value& queue, const base::Value& parameters);
  // The queue's counter after this draw: 0 on the first draw of a day.
  std::int64_t get_round_robin_index(const std::string& queue_uuid);

  base::Value get_queue_settings();
  base::Value get_or_set_queue(const base::Value& queue_uuid);
  base::Value get_or_set_shifts();
  std::vector<base::Value> get_current_shifts();
  bool is_on_shift(const base::Value& user_iri);
  // Removes from `users` one entry per leave record in effect now.
  void filter_users_on_leave(base::List& users);

 private:
  void make_bulk_requests(const std::vector<std::pair<std::string, base::List>>& updates);

  base::Value queue_settings_ = base::Map{};
  std::int64_t round_robin_index_ = -1;
};

}  // namespace rules_engine::ombrels
