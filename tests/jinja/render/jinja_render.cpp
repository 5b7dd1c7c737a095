// Renders template cases with the engine: the same JSON in and out as tests/jinja/reference.py,
// so that a script can put the two engines side by side.
//
//   jinja_render < cases.json > results.json

#include <iostream>
#include <iterator>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/value.h"
#include "jinja/jinja.h"

int main() {
  const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
  base::List results;
  try {
    const base::Value cases = base::parse_json(input);
    const jinja::Environment environment;
    for (const base::Value& item : cases.as_list()) {
      const base::Map& entry = item.as_map();
      const base::Value& context = entry["context"];
      base::Map result;
      try {
        result.set("text", environment.render(entry["template"].as_text(),
                                              context.is_map() ? context.as_map() : base::Map{}));
      } catch (const base::Error& failure) {
        result.set("error", failure.kind());
      }
      results.emplace_back(std::move(result));
    }
  } catch (const base::Error& failure) {
    std::cerr << "jinja_render: " << failure.kind() << ": " << failure.message() << '\n';
    return 2;
  }
  std::cout << base::to_json(results) << '\n';
  return 0;
}
