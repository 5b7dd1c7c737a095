#include "workflow/environment/ellipsis.h"

#include "base/text.h"

namespace workflow::environment {

std::string get_ellipsis(const base::Value& value, std::size_t length) {
  std::string text = value.text();
  if (base::count_code_points(text) <= length) return text;
  std::string cut(base::first_code_points(text, length));
  cut += "...";
  return cut;
}

}  // namespace workflow::environment
