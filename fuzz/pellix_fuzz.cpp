// libFuzzer entry: any bytes as a rule condition and the record change it is tested against,
//
//   {"condition": {"logic": ..., "filters": [...]}, "newData": {...}, "oldData": {...}}
//
// A condition either holds, does not hold, or is refused with a base::Error; no other exception,
// crash or sanitizer report may come out of the operators, whatever the condition and the records.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "rules_engine/pellix/evaluator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const base::Value event = base::parse_json(text);
    if (!event.is_map()) return 0;
    rules_engine::pellix::condition_holds(event["condition"], event["newData"], event["oldData"]);
  } catch (const base::Error&) {
    return 0;  // refusing bad input is what it should do
  }
  return 0;
}
