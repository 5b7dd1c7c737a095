// libFuzzer entry: any bytes as a list query description. What the query language accepts must
// become SQL that quotes no text of its own beyond the fixed literals and whose placeholders all
// have a bound value; anything else is refused with a base::Error.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "io/postgres.h"
#include "workflow/trevat/trevat.h"

namespace {

// The quoted literals that the language writes itself.
constexpr std::string_view kLiterals[] = {"'auth_info'", "'\\'", "'{}'"};

void check(std::string sql, const io::Statement& values) {
  for (const std::string_view literal : kLiterals) {
    for (auto at = sql.find(literal); at != std::string::npos; at = sql.find(literal)) {
      sql.erase(at, literal.size());
    }
  }
  if (sql.find('\'') != std::string::npos) std::abort();
  for (auto at = sql.find('$'); at != std::string::npos; at = sql.find('$', at + 1)) {
    std::size_t number = 0;
    std::size_t end = at + 1;
    while (end < sql.size() && std::isdigit(static_cast<unsigned char>(sql[end])) != 0) {
      number = number * 10 + static_cast<std::size_t>(sql[end] - '0');
      ++end;
    }
    if (end == at + 1 || number == 0 || number > values.params.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const base::Value query = base::parse_json(text);
    io::Statement values;
    std::string sql;
    try {
      sql += workflow::trevat::query_filters(query["filters"], query["logic"], values);
    } catch (const base::Error&) {
      // A description without filters may still count and order.
    }
    const std::optional<workflow::trevat::Count> count =
        workflow::trevat::query_aggregates(query, values);
    if (count) sql += " " + count->group.sql;
    if (const auto order = workflow::trevat::query_sort(query, count, values)) sql += " " + *order;
    check(sql, values);
  } catch (const base::Error&) {
    return 0;  // refusing bad input is what it should do
  }
  return 0;
}
