#include "workflow/errors/catalogue.h"

#include <algorithm>
#include <charconv>
#include <cstddef>

#include "base/error.h"

namespace workflow::errors {
namespace {

// The number between the braces of a placeholder, if it is one.
std::optional<std::size_t> placeholder_index(std::string_view inside) {
  std::size_t index = 0;
  const auto [end, problem] = std::from_chars(inside.data(), inside.data() + inside.size(), index);
  if (inside.empty() || problem != std::errc() || end != inside.data() + inside.size()) {
    return std::nullopt;
  }
  return index;
}

}  // namespace

std::optional<std::string_view> entry(int number) {
  const auto* found = std::find_if(kCatalogue.begin(), kCatalogue.end(),
                                   [number](const Entry& each) { return each.number == number; });
  if (found == kCatalogue.end()) return std::nullopt;
  return found->text;
}

std::string fill(std::string_view text, std::initializer_list<base::Value> arguments) {
  std::string filled;
  std::size_t position = 0;
  while (true) {
    const std::size_t open = text.find('{', position);
    const std::size_t close = text.find('}', open == std::string_view::npos ? text.size() : open);
    if (close == std::string_view::npos) break;
    const std::optional<std::size_t> index =
        placeholder_index(text.substr(open + 1, close - open - 1));
    if (!index) {
      filled.append(text.substr(position, open + 1 - position));
      position = open + 1;
      continue;
    }
    if (*index >= arguments.size()) {
      throw base::Error("IndexError", "The text has no argument for its placeholder {" +
                                          std::to_string(*index) + "}.");
    }
    filled.append(text.substr(position, open - position));
    filled.append(std::data(arguments)[*index].text());
    position = close + 1;
  }
  filled.append(text.substr(position));
  return filled;
}

bool is_terminated_result(const base::Value& result) {
  return result.is_text() && result.as_text() == qk_wf_43;
}

}  // namespace workflow::errors
