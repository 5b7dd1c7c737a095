// libFuzzer entry: any bytes as a template, compiled and rendered against a small context.
// Errors are fine; crashes, hangs and sanitizer reports are not.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "jinja/jinja.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const jinja::Environment environment(jinja::Limits{
      .max_range = 1000, .max_output = 1 << 20, .max_iterations = 100'000, .cache_size = 0});
  const base::Map context{{"l", base::List{1, "two", 3.5, base::List{}}},
                          {"d", base::Map{{"a", 1}, {"b", base::Map{{"c", nullptr}}}}},
                          {"s", "héllo wörld"},
                          {"n", 42}};
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  try {
    environment.render(source, context,
                       {.deadline = base::Deadline::after(std::chrono::milliseconds(200))});
  } catch (const base::Error&) {
    return 0;  // refusing bad input is what it should do
  }
  return 0;
}
