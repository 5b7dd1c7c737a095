#include "rest/sql.h"

#include "base/text.h"

namespace rest {

std::string quote_identifier(std::string_view name) {
  return "\"" + base::replace_all(name, "\"", "\"\"") + "\"";
}

}  // namespace rest
