// libFuzzer entry: any bytes as a literal; what parses must print and parse back equal.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "base/literal.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const base::Value value = base::parse_literal(text);
    const std::string printed = value.repr();
    // NaN never equals itself, and bytes that are no UTF-8 print as U+FFFD.
    if (base::is_utf8(text) && printed.find("nan") == std::string::npos &&
        !(base::parse_literal(printed) == value)) {
      std::abort();
    }
  } catch (const base::Error&) {
    return 0;  // refusing bad input is what it should do
  }
  return 0;
}
