// libFuzzer entry: any bytes as JSON; what parses must print and parse back equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const base::Value value = base::parse_json(text);
    if (!(base::parse_json(base::to_json(value)) == value)) std::abort();
  } catch (const base::Error&) {
    return 0;  // refusing bad input is what it should do
  }
  return 0;
}
